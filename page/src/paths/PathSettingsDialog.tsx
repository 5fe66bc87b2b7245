// Edits one pair of folders, the named path presets and, when asked, the root of the image-version library. It
// keeps nothing itself: the caller hands in the values and takes the edits through the callbacks.
import { useEffect, useState } from 'react';
import { invoke } from '../ipc';
import { SelectMenu } from '../components/SelectMenu';
import { AskDialog, type Ask } from '../components/AskDialog';
import { ModalHeader } from '../components/ModalHeader';

export interface PathPreset {
  inputDir?: string;
  outputDir?: string;
}

export type PathPresets = Record<string, PathPreset>;

export interface PathSettingsDialogProps {
  open: boolean;
  title: string;
  inputDir: string;
  outputDir: string;
  presets: PathPresets;
  onClose: () => void;
  onSave: (paths: { inputDir: string; outputDir: string }) => void;
  onPresetsChange: (presets: PathPresets) => void;
  showVersionLibrary?: boolean;
}

async function pickFolder(): Promise<string | null> {
  try {
    const picked = await invoke('select_directory');
    return typeof picked === 'string' ? picked : null;
  } catch {
    return null;
  }
}

export function PathSettingsDialog({
  open,
  title,
  inputDir,
  outputDir,
  presets,
  onClose,
  onSave,
  onPresetsChange,
  showVersionLibrary = false,
}: PathSettingsDialogProps) {
  const [input, setInput] = useState(inputDir);
  const [output, setOutput] = useState(outputDir);
  const [selected, setSelected] = useState('');
  const [libraryRoot, setLibraryRoot] = useState('');
  const [loadedRoot, setLoadedRoot] = useState('');
  const [ask, setAsk] = useState<Ask | null>(null);

  // Opening the dialog, or new folders handed in while it is open, starts the edit again from those folders.
  const [editing, setEditing] = useState({ open, inputDir, outputDir });
  if (editing.open !== open || editing.inputDir !== inputDir || editing.outputDir !== outputDir) {
    setEditing({ open, inputDir, outputDir });
    if (open) {
      setInput(inputDir);
      setOutput(outputDir);
      setSelected('');
    }
  }

  useEffect(() => {
    if (!open || !showVersionLibrary) return;
    let gone = false;
    invoke('get_image_version_root').then(
      (root) => {
        if (gone) return;
        const text = typeof root === 'string' ? root : '';
        setLibraryRoot(text);
        setLoadedRoot(text);
      },
      () => {
        if (gone) return;
        setLibraryRoot('');
        setLoadedRoot('');
      },
    );
    return () => {
      gone = true;
    };
  }, [open, showVersionLibrary]);

  if (!open) return null;

  const names = Object.keys(presets);
  const browse = (set: (path: string) => void) => async () => {
    const picked = await pickFolder();
    if (picked !== null) set(picked);
  };

  const choosePreset = (name: string) => {
    setSelected(name);
    if (!name || !Object.prototype.hasOwnProperty.call(presets, name)) return;
    setInput(presets[name]?.inputDir ?? '');
    setOutput(presets[name]?.outputDir ?? '');
  };

  const savePreset = () =>
    setAsk({
      kind: 'prompt',
      text: '请输入路径预设名称：',
      onAnswer: (name) => {
        setAsk(null);
        if (!name) return;
        onPresetsChange({ ...presets, [name]: { inputDir: input, outputDir: output } });
        setSelected(name);
      },
    });

  const deletePreset = () => {
    const name = selected;
    setAsk({
      kind: 'confirm',
      text: `确定删除路径预设「${name}」吗？`,
      onAnswer: (yes) => {
        setAsk(null);
        if (!yes) return;
        const rest = { ...presets };
        delete rest[name];
        onPresetsChange(rest);
        setSelected('');
      },
    });
  };

  const apply = () => {
    if (showVersionLibrary && libraryRoot.trim() !== loadedRoot.trim()) {
      invoke('set_image_version_root', { path: libraryRoot.trim() }).catch(() => undefined);
    }
    onSave({ inputDir: input, outputDir: output });
    onClose();
  };

  return (
    <div className="marlix-modal-backdrop" data-testid="path-settings">
      <div className="marlix-modal marlix-paths" role="dialog" aria-modal="true" aria-label={title}>
        <ModalHeader
          title={title}
          subtitle="管理当前任务路径与常用路径预设"
          closeLabel="关闭路径设置"
          onClose={onClose}
        />

        <div className="marlix-modal-body">
          <label className="marlix-field-label" htmlFor="marlix-path-input">
            输入文件夹
          </label>
          <div className="marlix-path-row">
            <input
              id="marlix-path-input"
              className="marlix-input"
              placeholder="选择图片所在文件夹"
              value={input}
              onChange={(e) => setInput(e.target.value)}
            />
            <button type="button" className="marlix-button" onClick={browse(setInput)}>
              浏览
            </button>
          </div>

          <label className="marlix-field-label" htmlFor="marlix-path-output">
            输出文件夹
          </label>
          <div className="marlix-path-row">
            <input
              id="marlix-path-output"
              className="marlix-input"
              placeholder="选择输出目录"
              value={output}
              onChange={(e) => setOutput(e.target.value)}
            />
            <button type="button" className="marlix-button" onClick={browse(setOutput)}>
              浏览
            </button>
          </div>

          <div className="marlix-card marlix-presets">
            <div className="marlix-presets-head">
              <span className="marlix-presets-title">路径预设</span>
              <span className="marlix-presets-count">{`${names.length} 个`}</span>
            </div>
            <div className="marlix-path-row">
              <SelectMenu
                className="marlix-presets-select"
                ariaLabel="路径预设"
                value={selected}
                options={[{ value: '', label: '选择路径预设...' }, ...names.map((n) => ({ value: n, label: n }))]}
                onChange={choosePreset}
              />
              <button type="button" className="marlix-button" onClick={savePreset}>
                保存
              </button>
              <button
                type="button"
                className="marlix-button marlix-button-danger"
                disabled={!selected}
                onClick={deletePreset}
              >
                删除
              </button>
            </div>
          </div>

          {showVersionLibrary && (
            <>
              <label className="marlix-field-label" htmlFor="marlix-path-library">
                图片版本库根目录
              </label>
              <div className="marlix-path-row">
                <input
                  id="marlix-path-library"
                  className="marlix-input"
                  placeholder="留空使用默认：文档/Marlix/图片版本库"
                  value={libraryRoot}
                  onChange={(e) => setLibraryRoot(e.target.value)}
                />
                <button type="button" className="marlix-button" onClick={browse(setLibraryRoot)}>
                  浏览
                </button>
              </div>
              <div className="marlix-field-note">
                澜影每次生成都会把结果图归档到这里（按 任务/资产 分目录，保留全部历史版本）。输出位文件名固定不变，不受影响。
              </div>
            </>
          )}
        </div>

        <footer className="marlix-modal-footer">
          <button type="button" className="marlix-button" onClick={onClose}>
            取消
          </button>
          <button type="button" className="marlix-button marlix-button-primary" onClick={apply}>
            应用路径
          </button>
        </footer>
      </div>
      {ask && <AskDialog ask={ask} />}
    </div>
  );
}
