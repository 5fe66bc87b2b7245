// Compiled by `npm run typecheck`, never run: each marked line must fail to compile, so the command and event
// maps stay closed. A line that starts compiling (a map left open, a name turned into `string`) fails the check.
import { invoke, listen } from './core';

export async function closedMaps(): Promise<unknown[]> {
  const count: number = await invoke('count_images', { dir: '/x' });
  await invoke('stop_processing');
  await invoke('get_batch_item_versions');
  await invoke('get_batch_runs', { limit: 80 });
  // @ts-expect-error a misspelt command
  await invoke('count_image', { dir: '/x' });
  // @ts-expect-error an argument key the command does not take
  await invoke('count_images', { dir: '/x', recursive: true });
  // @ts-expect-error a required argument left out
  await invoke('count_images');
  // @ts-expect-error an argument of the wrong type
  await invoke('save_config', { key: 'k', value: 3 });
  // @ts-expect-error arguments for a command that takes none
  await invoke('stop_processing', { force: true });
  // @ts-expect-error a reply read as the wrong type
  const text: string = await invoke('count_images', { dir: '/x' });
  // @ts-expect-error a misspelt event
  await listen('batch-item-events', () => undefined);
  await listen('batch-item-event', (e) => e.payload.itemId);
  // @ts-expect-error a payload key the event does not carry
  await listen('sidecar-log', (e) => e.payload.itemId);
  return [count, text];
}
