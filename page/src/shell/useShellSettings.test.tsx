// The shared settings against a configuration store that answers, and one whose reads fail.
import { act, useEffect } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { useTransport, type Transport } from '../ipc';
import { useShellSettings, type ShellSettings } from './useShellSettings';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let writes: [string, string][];
let failReads: boolean;
let root: Root;
let host: HTMLDivElement;
let settings: ShellSettings;

function Probe() {
  const current = useShellSettings();
  useEffect(() => {
    settings = current;
  });
  return null;
}

beforeEach(() => {
  writes = [];
  const transport: Transport = {
    kind: 'browser',
    invoke: async (cmd, args) => {
      const { key, value } = args as { key: string; value: string };
      if (cmd === 'save_config') writes.push([key, value]);
      if (cmd === 'get_config' && failReads) throw 'database is locked';
      return cmd === 'get_config' ? '' : null;
    },
    listen: async () => async () => undefined,
    assetUrl: (p) => p,
  };
  useTransport(transport);
  host = document.createElement('div');
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  useTransport(null);
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

it.each([
  [
    'an empty store gets the defaults written back at once',
    false,
    [
      ['defaultInputDir', ''],
      ['defaultOutputDir', ''],
      ['pathPresets', '{}'],
      ['moveProcessedInputs', 'true'],
      ['primaryBackend', 'xais'],
      ['backupBackend', '521.VE'],
    ],
  ],
  ['a store whose reads fail keeps what it holds', true, []],
])('%s', async (_, fail, atMount) => {
  failReads = fail;
  await act(async () => root.render(<Probe />));
  await settle();
  expect(writes.sort()).toEqual([...atMount].sort());

  // A change by the user is written either way, and only the setting that changed.
  writes = [];
  await act(async () => settings.setMoveProcessedInputs(false));
  await act(async () => settings.setPathPresets({ 日常: { inputDir: '/a', outputDir: '/b' } }));
  expect(writes).toEqual([
    ['moveProcessedInputs', 'false'],
    ['pathPresets', '{"日常":{"inputDir":"/a","outputDir":"/b"}}'],
  ]);
});
