// The dialog as the batch mode opens it (with the library root), which no journey of the frame reaches.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { useTransport, type Transport } from '../ipc';
import { PathSettingsDialog, type PathPresets } from './PathSettingsDialog';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DEFAULT_ROOT = '/home/u/Documents/Marlix/图片版本库';
let calls: { cmd: string; args: unknown }[];
let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  calls = [];
  const transport: Transport = {
    kind: 'browser',
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      return cmd === 'get_image_version_root' ? DEFAULT_ROOT : null;
    },
    listen: async () => async () => undefined,
    assetUrl: (p) => p,
  };
  useTransport(transport);
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  useTransport(null);
});

function type(input: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

const button = (name: string) =>
  Array.from(document.querySelectorAll('button')).find((b) => b.textContent?.trim() === name)!;
const field = (placeholder: string) => document.querySelector(`input[placeholder="${placeholder}"]`) as HTMLInputElement;
const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

async function render(presets: PathPresets = {}) {
  const handlers = { onClose: vi.fn(), onSave: vi.fn(), onPresetsChange: vi.fn() };
  await act(async () =>
    root.render(
      <PathSettingsDialog
        open
        title="澜影任务路径"
        inputDir="/in"
        outputDir="/out"
        presets={presets}
        showVersionLibrary
        {...handlers}
      />,
    ),
  );
  await settle();
  return handlers;
}

it('shows the library root in use; applying untouched sends nothing, a cleared field sends an empty path', async () => {
  const h = await render();
  const library = field('留空使用默认：文档/Marlix/图片版本库');
  expect(library.value).toBe(DEFAULT_ROOT);
  await act(async () => button('应用路径').click());
  expect(calls.map((c) => c.cmd)).toEqual(['get_image_version_root']);
  expect(h.onSave).toHaveBeenCalledWith({ inputDir: '/in', outputDir: '/out' });
  expect(h.onClose).toHaveBeenCalled();

  act(() => root.render(<></>));
  await render();
  await act(async () => type(field('留空使用默认：文档/Marlix/图片版本库'), '   '));
  await act(async () => button('应用路径').click());
  expect(calls.at(-1)).toEqual({ cmd: 'set_image_version_root', args: { path: '' } });
});

it('saving a preset under an existing name replaces it; cancelling keeps the preset, not the folders', async () => {
  const h = await render({ 日常: { inputDir: '/old', outputDir: '/old-out' }, 其他: { inputDir: '/x', outputDir: '/y' } });
  await act(async () => type(field('选择输出目录'), '/new-out'));
  await act(async () => button('保存').click());
  await act(async () => type(document.querySelector('.marlix-ask input') as HTMLInputElement, '日常'));
  await act(async () => button('确定').click());
  expect(h.onPresetsChange).toHaveBeenCalledWith({
    日常: { inputDir: '/in', outputDir: '/new-out' },
    其他: { inputDir: '/x', outputDir: '/y' },
  });
  await act(async () => button('取消').click());
  expect(h.onClose).toHaveBeenCalled();
  expect(h.onSave).not.toHaveBeenCalled();
});

it('choosing a preset fills both folders; deleting asks first', async () => {
  const h = await render({ 日常: { inputDir: '/a', outputDir: '/b' } });
  expect(button('删除').disabled).toBe(true);
  await act(async () => (document.querySelector('.marlix-presets-select') as HTMLButtonElement).click());
  const option = Array.from(document.querySelectorAll('[role=option]')).find((o) => o.textContent === '日常')!;
  await act(async () => (option as HTMLElement).click());
  expect(field('选择图片所在文件夹').value).toBe('/a');
  expect(field('选择输出目录').value).toBe('/b');
  await act(async () => button('删除').click());
  expect(document.querySelector('.marlix-ask-text')?.textContent).toBe('确定删除路径预设「日常」吗？');
  await act(async () => button('确定').click());
  expect(h.onPresetsChange).toHaveBeenCalledWith({});
});
