// The prompt box with the completion of material aliases: typing "@" at the start of a word lists the batch's
// materials whose alias or name holds what follows it.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from 'react';
import { completionEntries, completionQuery, insertAlias, moveHighlight, type CompletionQuery } from './aliases';
import type { VideoReference } from './model';

export interface PromptBoxHandle {
  /** Puts an alias at the caret, or in place of the selection. */
  insert(alias: string): void;
}

interface Props {
  value: string;
  references: readonly VideoReference[];
  onChange: (text: string) => void;
}

export const PromptBox = forwardRef<PromptBoxHandle, Props>(function PromptBox({ value, references, onChange }, ref) {
  const box = useRef<HTMLTextAreaElement>(null);
  const [query, setQuery] = useState<CompletionQuery | null>(null);
  const [highlight, setHighlight] = useState(0);
  const pendingCaret = useRef<number | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const entries = query ? completionEntries(references, query.query) : [];
  const open = query !== null && entries.length > 0;

  useEffect(() => {
    if (pendingCaret.current === null || !box.current) return;
    box.current.setSelectionRange(pendingCaret.current, pendingCaret.current);
    pendingCaret.current = null;
  });
  useEffect(
    () => () => {
      if (closeTimer.current) clearTimeout(closeTimer.current);
    },
    [],
  );

  const place = (from: number, to: number, alias: string) => {
    const next = insertAlias(value, from, to, alias);
    pendingCaret.current = next.caret;
    setQuery(null);
    onChange(next.text);
    box.current?.focus();
  };

  useImperativeHandle(ref, () => ({
    insert(alias: string) {
      const el = box.current;
      const from = el ? el.selectionStart : value.length;
      const to = el ? el.selectionEnd : value.length;
      place(from, to, alias);
    },
  }));

  const take = (entry: VideoReference | undefined) => {
    if (!entry || !query) return;
    const caret = box.current?.selectionStart ?? query.start + query.query.length;
    place(query.start, caret, entry.alias);
  };

  return (
    <div className="marlix-video-prompt">
      <textarea
        ref={box}
        className="marlix-input marlix-video-prompt-box"
        value={value}
        placeholder="镜头、主体动作、场景光线、风格。输入 @ 可引用素材（如 @image1、@audio1）。"
        aria-label="提示词"
        onChange={(e) => {
          onChange(e.target.value);
          setQuery(completionQuery(e.target.value, e.target.selectionStart));
          setHighlight(0);
        }}
        onKeyDown={(e) => {
          if (!open) return;
          if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            setHighlight((h) => moveHighlight(h, entries.length, e.key as 'ArrowDown' | 'ArrowUp'));
          } else if (e.key === 'Enter' || e.key === 'Tab') {
            e.preventDefault();
            take(entries[highlight] ?? entries[0]);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            setQuery(null);
          }
        }}
        onBlur={() => {
          // Late enough for a click on an entry to land first.
          closeTimer.current = setTimeout(() => setQuery(null), 120);
        }}
        onFocus={() => {
          if (closeTimer.current) clearTimeout(closeTimer.current);
        }}
      />
      {open && (
        <ul className="marlix-video-completion" role="listbox" data-testid="alias-completion">
          {entries.map((entry, index) => (
            <li
              key={entry.alias}
              role="option"
              aria-selected={index === highlight}
              className={index === highlight ? 'marlix-is-on' : undefined}
              onMouseDown={(e) => {
                e.preventDefault();
                take(entry);
              }}
            >
              <span className="marlix-video-alias">{entry.alias}</span>
              <span className="marlix-video-completion-name">{entry.name}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
});
