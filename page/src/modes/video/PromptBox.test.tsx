// The prompt box's alias completion as a user drives it with the keyboard.
import { act, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { assignReferenceAliases } from './aliases';
import type { VideoReference } from './model';
import { PromptBox } from './PromptBox';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const refs: VideoReference[] = assignReferenceAliases(
  ['cat.png', 'dog.png', 'sea.png'].map((name) => ({ assetId: name, kind: 'image', url: '', name, alias: '', createdAt: 'x' })),
);

let container: HTMLDivElement;
let root: ReturnType<typeof createRoot>;

function Harness({ start }: { start: string }) {
  const [value, setValue] = useState(start);
  return <PromptBox value={value} references={refs} onChange={setValue} />;
}

function mount(start: string) {
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
  act(() => root.render(<Harness start={start} />));
  return container.querySelector('textarea')!;
}

function type(box: HTMLTextAreaElement, text: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
  act(() => {
    set.call(box, text);
    box.setSelectionRange(text.length, text.length);
    box.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function press(box: HTMLTextAreaElement, key: string) {
  act(() => {
    box.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  });
}

const options = () => [...container.querySelectorAll('[role=option]')].map((o) => o.textContent);

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

describe('alias completion', () => {
  it.each([
    { keys: ['Enter'], want: '看 @image1 ' },
    { keys: ['ArrowDown', 'Tab'], want: '看 @image2 ' },
    { keys: ['ArrowUp', 'Enter'], want: '看 @image3 ' },
    { keys: ['ArrowDown', 'ArrowDown', 'ArrowDown', 'Enter'], want: '看 @image1 ' },
    { keys: ['Escape'], want: '看 @' },
  ])('$keys gives "$want"', ({ keys, want }) => {
    const box = mount('');
    type(box, '看 @');
    expect(options()).toEqual(['@image1cat.png', '@image2dog.png', '@image3sea.png']);
    for (const key of keys) press(box, key);
    expect(box.value).toBe(want);
    expect(options()).toEqual([]);
  });

  it('filters by alias or name and stays shut for an at sign inside a word', () => {
    const box = mount('');
    type(box, '@DO');
    expect(options()).toEqual(['@image2dog.png']);
    type(box, 'mail@i');
    expect(options()).toEqual([]);
  });
});
