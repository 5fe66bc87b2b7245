// The head of every dialog: its title, an optional line under it, and the close button.
import { X } from 'lucide-react';

export interface ModalHeaderProps {
  title: string;
  subtitle?: string;
  closeLabel?: string;
  onClose: () => void;
}

export function ModalHeader({ title, subtitle, closeLabel = '关闭', onClose }: ModalHeaderProps) {
  const heading = <h2 className="marlix-modal-title">{title}</h2>;
  return (
    <header className="marlix-modal-header">
      {subtitle === undefined ? (
        heading
      ) : (
        <div>
          {heading}
          <div className="marlix-modal-subtitle">{subtitle}</div>
        </div>
      )}
      <button type="button" className="marlix-icon-button" aria-label={closeLabel} onClick={onClose}>
        <X size={16} aria-hidden />
      </button>
    </header>
  );
}
