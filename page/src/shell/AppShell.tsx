// The root of the page: the title bar, the log-in gate, the mode rail with the four modes, the credits, the
// settings popover and the dialogs that live as long as the page.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke } from '../ipc';
import { CANVAS_IMPORT_EVENT, SINGLE_FRAME_IMPORT_EVENT, saveConfigValue } from '../helpers/shell-requests';
import { LoginScreen } from '../login/LoginScreen';
import { BatchMode } from '../modes/batch/BatchMode';
import { BatchProvider } from '../modes/batch/batch-store';
import { CanvasMode } from '../modes/canvas/CanvasMode';
import { ShellServicesContext, type ShellServices } from '../modes/shared/shell-services';
import { SingleFrameMode } from '../modes/single-frame/SingleFrameMode';
import { SingleFrameProvider } from '../modes/shared/hand-offs';
import { VideoMode } from '../modes/video/VideoMode';
import { PathSettingsDialog } from '../paths/PathSettingsDialog';
import { clearPreviewCaches } from '../previews/preview-cache';
import { RechargeModal } from '../recharge/RechargeModal';
import { serverClient } from '../server/server-client';
import { UpdateDialog } from '../update/UpdateDialog';
import { ModeRail, type Mode } from './ModeRail';
import { SettingsPopover, type BackendPick } from './SettingsPopover';
import { TitleBar } from './TitleBar';
import { useCredits } from './useCredits';
import { CONFIG_KEYS, useShellSettings } from './useShellSettings';

const ignore = () => undefined;

/** Fetches a server catalogue and keeps it as JSON text in the configuration store. */
function cacheCatalogue(fetchIt: () => Promise<unknown>, key: string) {
  fetchIt().then((reply) => saveConfigValue(key, JSON.stringify(reply)), ignore).catch(ignore);
}

const NARROW_WINDOW = '(max-width: 1000px)';

export function AppShell() {
  const [loggedIn, setLoggedIn] = useState(false);
  const [mode, setMode] = useState<Mode>('vorel');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [rechargeOpen, setRechargeOpen] = useState(false);
  const [pathsOpen, setPathsOpen] = useState(false);
  // A narrow window starts with the task column folded away and folds it when it narrows: the work area gives way
  // last. Widened again, the column comes back.
  const [showTaskPanel, setShowTaskPanel] = useState(() => !window.matchMedia?.(NARROW_WINDOW).matches);
  useEffect(() => {
    const query = window.matchMedia?.(NARROW_WINDOW);
    if (!query) return;
    const follow = () => setShowTaskPanel(!query.matches);
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, []);
  const [cacheMessage, setCacheMessage] = useState('');
  const settings = useShellSettings();
  const openRecharge = useCallback(() => setRechargeOpen(true), []);
  const { credits, refresh } = useCredits(loggedIn, openRecharge);
  const settingsButton = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);

  const onLogin = useCallback(() => {
    setMode('vorel');
    setLoggedIn(true);
  }, []);

  // Each logged-in state starts by caching the server's catalogues for the modes.
  useEffect(() => {
    if (!loggedIn) return;
    cacheCatalogue(() => serverClient.getOfficialSpecials(), CONFIG_KEYS.officialSpecialsCache);
    cacheCatalogue(() => serverClient.getModelCapabilities(), CONFIG_KEYS.modelCapabilitiesCache);
  }, [loggedIn]);

  useEffect(() => {
    const toCanvas = () => setMode('canvas');
    const toSingleFrame = () => setMode('single-frame');
    window.addEventListener(CANVAS_IMPORT_EVENT, toCanvas);
    window.addEventListener(SINGLE_FRAME_IMPORT_EVENT, toSingleFrame);
    return () => {
      window.removeEventListener(CANVAS_IMPORT_EVENT, toCanvas);
      window.removeEventListener(SINGLE_FRAME_IMPORT_EVENT, toSingleFrame);
    };
  }, []);

  useEffect(() => {
    if (!settingsOpen) return;
    const onPress = (e: PointerEvent) => {
      const target = e.target as Node;
      if (settingsButton.current?.contains(target) || popover.current?.contains(target)) return;
      setSettingsOpen(false);
    };
    document.addEventListener('pointerdown', onPress, true);
    return () => document.removeEventListener('pointerdown', onPress, true);
  }, [settingsOpen]);

  const { choices, primaryBackend } = settings;
  const backendPick: BackendPick =
    primaryBackend === choices.previewBackend && choices.previewBackend !== choices.defaultBackend
      ? '预览'
      : primaryBackend === choices.defaultBackend
        ? '默认'
        : '备用';

  const chooseBackend = (pick: BackendPick) => {
    if (pick === '预览' && choices.previewBackend !== choices.defaultBackend) {
      settings.setBackends(choices.previewBackend, choices.defaultBackend);
    } else if (pick === '备用' && choices.alternativeBackend !== choices.defaultBackend) {
      settings.setBackends(choices.alternativeBackend, choices.defaultBackend);
    } else {
      settings.setBackends(choices.defaultBackend, choices.alternativeBackend);
    }
  };

  const clearCache = () => {
    invoke('clear_preview_cache').then(
      () => {
        clearPreviewCaches();
        setCacheMessage('预览缓存已清理');
      },
      (e) => setCacheMessage(errorText(e)),
    );
  };

  const logout = () => {
    serverClient.logout();
    setLoggedIn(false);
    setMode('vorel');
    setSettingsOpen(false);
  };

  const onBalanceChanged = useCallback(() => void refresh(), [refresh]);
  const services = useMemo<ShellServices>(
    () => ({
      credits,
      refreshCredits: onBalanceChanged,
      openRecharge,
      settings,
      showTaskPanel,
      activeMode: mode,
      showMode: setMode,
    }),
    [credits, onBalanceChanged, openRecharge, settings, showTaskPanel, mode],
  );

  return (
    <div className="marlix-app">
      <TitleBar
        loggedIn={loggedIn}
        showTaskPanel={showTaskPanel}
        onToggleTaskPanel={() => setShowTaskPanel((s) => !s)}
      />
      {loggedIn ? (
        <div className="marlix-workspace" data-testid="workspace">
          <ModeRail
            mode={mode}
            credits={credits}
            settingsOpen={settingsOpen}
            settingsButton={settingsButton}
            onMode={setMode}
            onRecharge={openRecharge}
            onToggleSettings={() => setSettingsOpen((o) => !o)}
          />
          <ShellServicesContext.Provider value={services}>
            <SingleFrameProvider>
              <BatchProvider>
              <main className="marlix-modes">
                <div className="marlix-mode" hidden={mode !== 'vorel'} data-mode="vorel">
                  <BatchMode />
                </div>
                <div className="marlix-mode" hidden={mode !== 'single-frame'} data-mode="single-frame">
                  <SingleFrameMode />
                </div>
                <div className="marlix-mode" hidden={mode !== 'video'} data-mode="video">
                  <VideoMode />
                </div>
                <div className="marlix-mode" hidden={mode !== 'canvas'} data-mode="canvas">
                  <CanvasMode />
                </div>
              </main>
              </BatchProvider>
            </SingleFrameProvider>
          </ShellServicesContext.Provider>
          <SettingsPopover
            ref={popover}
            open={settingsOpen}
            credits={credits}
            foldersSet={!!(settings.defaultInputDir || settings.defaultOutputDir)}
            moveProcessedInputs={settings.moveProcessedInputs}
            backendPick={backendPick}
            alternativeDisabled={choices.alternativeBackend === choices.defaultBackend}
            previewDisabled={choices.previewBackend === choices.defaultBackend}
            cacheMessage={cacheMessage}
            onClose={() => setSettingsOpen(false)}
            onRefresh={onBalanceChanged}
            onRecharge={() => {
              setSettingsOpen(false);
              openRecharge();
            }}
            onPaths={() => setPathsOpen(true)}
            onMoveProcessedInputs={settings.setMoveProcessedInputs}
            onBackend={chooseBackend}
            onClearCache={clearCache}
            onLogout={logout}
          />
        </div>
      ) : (
        <LoginScreen onLogin={onLogin} />
      )}
      <RechargeModal open={rechargeOpen} onClose={() => setRechargeOpen(false)} onRechargeSuccess={onBalanceChanged} />
      <PathSettingsDialog
        open={pathsOpen}
        title="默认路径设置"
        inputDir={settings.defaultInputDir}
        outputDir={settings.defaultOutputDir}
        presets={settings.pathPresets}
        onClose={() => setPathsOpen(false)}
        onSave={({ inputDir, outputDir }) => settings.setFolders(inputDir, outputDir)}
        onPresetsChange={settings.setPathPresets}
      />
      <UpdateDialog />
    </div>
  );
}
