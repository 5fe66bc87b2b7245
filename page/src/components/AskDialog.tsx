// The page's own text prompt and yes/no question, drawn over the dialog that asks (native prompts would look
// foreign in the dark frame and differ between the window and a browser). `useAsk` turns a question into a
// promise of its answer; the component that owns it draws `<AskDialog>` while `ask` is set.
import { useCallback, useEffect, useRef, useState } from 'react';

export type Ask =
  | { kind: 'prompt'; text: string; onAnswer: (answer: string | null) => void }
  | { kind: 'confirm'; text: string; onAnswer: (yes: boolean) => void };

export interface Asking {
  /** The question on screen, if any. */
  ask: Ask | null;
  confirm: (text: string) => Promise<boolean>;
  prompt: (text: string) => Promise<string | null>;
}

export function useAsk(): Asking {
  const [ask, setAsk] = useState<Ask | null>(null);
  const confirm = useCallback(
    (text: string) =>
      new Promise<boolean>((resolve) =>
        setAsk({ kind: 'confirm', text, onAnswer: (yes) => (setAsk(null), resolve(yes)) }),
      ),
    [],
  );
  const prompt = useCallback(
    (text: string) =>
      new Promise<string | null>((resolve) =>
        setAsk({ kind: 'prompt', text, onAnswer: (answer) => (setAsk(null), resolve(answer)) }),
      ),
    [],
  );
  return { ask, confirm, prompt };
}

export function AskDialog({ ask }: { ask: Ask }) {
  const [value, setValue] = useState('');
  const field = useRef<HTMLInputElement>(null);
  const confirmButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (ask.kind === 'prompt') field.current?.focus();
    else confirmButton.current?.focus();
  }, [ask]);

  const cancel = () => (ask.kind === 'prompt' ? ask.onAnswer(null) : ask.onAnswer(false));
  const accept = () => (ask.kind === 'prompt' ? ask.onAnswer(value) : ask.onAnswer(true));

  return (
    <div className="marlix-modal-backdrop marlix-ask-backdrop">
      <form
        className="marlix-modal marlix-ask"
        role="alertdialog"
        aria-modal="true"
        aria-label={ask.text}
        onSubmit={(e) => {
          e.preventDefault();
          accept();
        }}
        onKeyDown={(e) => e.key === 'Escape' && cancel()}
      >
        <div className="marlix-ask-text">{ask.text}</div>
        {ask.kind === 'prompt' && (
          <input ref={field} className="marlix-input" value={value} onChange={(e) => setValue(e.target.value)} />
        )}
        <div className="marlix-modal-footer">
          <button type="button" className="marlix-button" onClick={cancel}>
            取消
          </button>
          <button ref={confirmButton} type="submit" className="marlix-button marlix-button-primary">
            确定
          </button>
        </div>
      </form>
    </div>
  );
}
