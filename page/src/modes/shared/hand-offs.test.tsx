// Batch results sent to the single-frame mode: the store keeps which task to show first and asks for a new read
// of the task list each time, and the shell switches to the mode.
import { act, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { expect, it, vi } from 'vitest';
import { ShellServicesContext, type ShellServices } from './shell-services';
import {
  SingleFrameProvider,
  useSendToSingleFrame,
  useSingleFrameStore,
  type SingleFrameState,
} from './hand-offs';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it('focuses the first task sent, counts every send and shows the mode', () => {
  const showMode = vi.fn();
  const services = { showMode } as unknown as ShellServices;
  let send: (ids: readonly string[]) => void = () => undefined;
  const states: SingleFrameState[] = [];
  function Probe() {
    const sendNow = useSendToSingleFrame();
    const { state } = useSingleFrameStore();
    useEffect(() => {
      send = sendNow;
      states.push(state);
    });
    return null;
  }
  const root = createRoot(document.createElement('div'));
  act(() =>
    root.render(
      <ShellServicesContext.Provider value={services}>
        <SingleFrameProvider>
          <Probe />
        </SingleFrameProvider>
      </ShellServicesContext.Provider>,
    ),
  );
  act(() => send(['task-2', 'task-3']));
  act(() => send([]));
  expect(states.map((s) => [s.focusTaskId, s.refreshNonce])).toEqual([
    [null, 0],
    ['task-2', 1],
    [null, 2],
  ]);
  expect(showMode.mock.calls).toEqual([['single-frame'], ['single-frame']]);
  act(() => root.unmount());
});

it('refuses to run outside its provider', () => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  function Lost() {
    useSingleFrameStore();
    return null;
  }
  const root = createRoot(document.createElement('div'));
  expect(() => act(() => root.render(<Lost />))).toThrow('the single-frame store is used outside its provider');
  vi.restoreAllMocks();
});
