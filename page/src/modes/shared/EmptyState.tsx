import type { ReactNode } from 'react';

export function EmptyState({ icon, title, line }: { icon: ReactNode; title: string; line: string }) {
  return (
    <div className="marlix-empty">
      <div className="marlix-empty-icon">{icon}</div>
      <div className="marlix-empty-title">{title}</div>
      <div className="marlix-empty-line">{line}</div>
    </div>
  );
}
