// The settings every mode shares, read once from the configuration store when the shell mounts and written back
// from the moment they were read: right away, and again after every change. A failed read keeps the defaults on
// screen without writing them over what the store holds.
import { useEffect, useRef, useState } from 'react';
import { getConfigValue, saveConfigValue } from '../helpers/shell-requests';
import { markPageReady } from '../page-ready';
import type { PathPresets } from '../paths/PathSettingsDialog';
import { backendChoices, normalizeBackend, type BackendChoices, type BackendId } from '../tables/backends';

export const CONFIG_KEYS = {
  defaultInputDir: 'defaultInputDir',
  defaultOutputDir: 'defaultOutputDir',
  pathPresets: 'pathPresets',
  moveProcessedInputs: 'moveProcessedInputs',
  primaryBackend: 'primaryBackend',
  backupBackend: 'backupBackend',
  officialSpecialsCache: 'officialSpecialsCache',
  modelCapabilitiesCache: 'modelCapabilitiesCache',
} as const;

/** The presets stored as JSON text; anything but an object keeps the empty map. */
export function parsePathPresets(text: string): PathPresets | null {
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as PathPresets) : null;
  } catch {
    return null;
  }
}

/** The backends a stored pair comes out as: a primary always, and a backup that differs from it when it can. */
export function resolveStoredBackends(
  storedPrimary: string,
  storedBackup: string,
  choices: BackendChoices,
): { primary: BackendId; backup: BackendId } {
  const primary = normalizeBackend(storedPrimary || choices.defaultBackend);
  let backup = storedBackup ? normalizeBackend(storedBackup) : choices.otherThan(primary);
  if (backup === primary) backup = choices.otherThan(primary);
  return { primary, backup };
}

export interface ShellSettings {
  choices: BackendChoices;
  defaultInputDir: string;
  defaultOutputDir: string;
  pathPresets: PathPresets;
  moveProcessedInputs: boolean;
  primaryBackend: BackendId;
  backupBackend: BackendId;
  setFolders: (inputDir: string, outputDir: string) => void;
  setPathPresets: (presets: PathPresets) => void;
  setMoveProcessedInputs: (on: boolean) => void;
  setBackends: (primary: BackendId, backup: BackendId) => void;
}

const ignore = () => undefined;

/** How the read of one group of settings ended. */
type Loaded = 'pending' | 'read' | 'failed';

/**
 * Writes a setting from the moment its group was read, and after every change. When the read failed, the value
 * on screen is only the default: writing it back would wipe what the store still holds, so the first write waits
 * for a change by the user.
 */
function useSaved(loaded: Loaded, key: string, value: string) {
  const waitingForChange = useRef(true);
  useEffect(() => {
    if (loaded === 'pending') return;
    if (loaded === 'failed' && waitingForChange.current) {
      waitingForChange.current = false;
      return;
    }
    saveConfigValue(key, value).catch(ignore);
  }, [loaded, key, value]);
}

export function useShellSettings(): ShellSettings {
  const [choices] = useState(() => backendChoices());
  const [defaultInputDir, setInputDir] = useState('');
  const [defaultOutputDir, setOutputDir] = useState('');
  const [pathPresets, setPathPresets] = useState<PathPresets>({});
  const [moveProcessedInputs, setMoveProcessedInputs] = useState(true);
  const [primaryBackend, setPrimary] = useState<BackendId>(choices.defaultBackend);
  const [backupBackend, setBackup] = useState<BackendId>(choices.alternativeBackend);
  const [foldersLoaded, setFoldersLoaded] = useState<Loaded>('pending');
  const [moveLoaded, setMoveLoaded] = useState<Loaded>('pending');
  const [backendsLoaded, setBackendsLoaded] = useState<Loaded>('pending');

  useEffect(() => {
    let gone = false;
    Promise.all([
      getConfigValue(CONFIG_KEYS.defaultInputDir),
      getConfigValue(CONFIG_KEYS.defaultOutputDir),
      getConfigValue(CONFIG_KEYS.pathPresets),
    ])
      .then(
        ([input, output, presets]): Loaded => {
          if (gone) return 'read';
          if (input) setInputDir(input);
          if (output) setOutputDir(output);
          const parsed = presets ? parsePathPresets(presets) : null;
          if (parsed) setPathPresets(parsed);
          return 'read';
        },
        (): Loaded => 'failed',
      )
      .then((loaded) => {
        // The core has answered the page's first commands: what the window's tests wait for.
        markPageReady();
        if (!gone) setFoldersLoaded(loaded);
      });

    getConfigValue(CONFIG_KEYS.moveProcessedInputs)
      .then(
        (value): Loaded => {
          if (!gone && value) setMoveProcessedInputs(value === 'true');
          return 'read';
        },
        (): Loaded => 'failed',
      )
      .then((loaded) => !gone && setMoveLoaded(loaded));

    Promise.all([getConfigValue(CONFIG_KEYS.primaryBackend), getConfigValue(CONFIG_KEYS.backupBackend)])
      .then(
        ([primary, backup]): Loaded => {
          if (gone) return 'read';
          const resolved = resolveStoredBackends(primary ?? '', backup ?? '', choices);
          setPrimary(resolved.primary);
          setBackup(resolved.backup);
          return 'read';
        },
        (): Loaded => 'failed',
      )
      .then((loaded) => !gone && setBackendsLoaded(loaded));
    return () => {
      gone = true;
    };
  }, [choices]);

  useSaved(foldersLoaded, CONFIG_KEYS.defaultInputDir, defaultInputDir);
  useSaved(foldersLoaded, CONFIG_KEYS.defaultOutputDir, defaultOutputDir);
  useSaved(foldersLoaded, CONFIG_KEYS.pathPresets, JSON.stringify(pathPresets));
  useSaved(moveLoaded, CONFIG_KEYS.moveProcessedInputs, moveProcessedInputs ? 'true' : 'false');
  useSaved(backendsLoaded, CONFIG_KEYS.primaryBackend, primaryBackend);
  useSaved(backendsLoaded, CONFIG_KEYS.backupBackend, backupBackend);

  return {
    choices,
    defaultInputDir,
    defaultOutputDir,
    pathPresets,
    moveProcessedInputs,
    primaryBackend,
    backupBackend,
    setFolders: (input, output) => {
      setInputDir(input);
      setOutputDir(output);
    },
    setPathPresets,
    setMoveProcessedInputs,
    setBackends: (primary, backup) => {
      setPrimary(primary);
      setBackup(backup);
    },
  };
}
