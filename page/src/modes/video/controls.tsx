// The small controls of the video mode's options: a labelled row, a switch, a file chooser button and a
// material's thumbnail.
import type { ChangeEvent, ReactNode } from 'react';
import { PathPreviewImage } from '../../previews/PreviewImages';
import type { VideoReference } from './model';

export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="marlix-video-field">
      <span className="marlix-dock-line-label">{label}</span>
      {children}
    </div>
  );
}

export function Switch({ on, label, onToggle }: { on: boolean; label: string; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={`marlix-switch${on ? ' marlix-is-on' : ''}`}
      onClick={onToggle}
    >
      <span className="marlix-switch-knob" />
    </button>
  );
}

export function FileButton(props: {
  label: string;
  accept: string;
  disabled: boolean;
  testId: string;
  onFiles: (e: ChangeEvent<HTMLInputElement>) => void;
}) {
  return (
    <label className={`marlix-button marlix-video-file${props.disabled ? ' marlix-is-disabled' : ''}`}>
      {props.label}
      <input
        type="file"
        multiple
        hidden
        accept={props.accept}
        disabled={props.disabled}
        data-testid={props.testId}
        onChange={props.onFiles}
      />
    </label>
  );
}

/** The local file when there is one, else the server's copy. */
export function MaterialThumb({ reference }: { reference: VideoReference }) {
  if (!reference.localPath && !reference.url) return <div className="marlix-video-thumb-box">无图</div>;
  return (
    <div className="marlix-video-thumb-box">
      <PathPreviewImage
        className="marlix-video-thumb"
        path={reference.localPath}
        fallbackUrl={reference.url}
        alt={reference.name}
        placeholder={<span>…</span>}
      />
    </div>
  );
}
