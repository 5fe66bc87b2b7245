// The canvas mode. Its documents and graph editor come with their own work.
import { Workflow } from 'lucide-react';
import { EmptyState } from './EmptyState';

export function CanvasMode() {
  return (
    <div className="marlix-canvas-area">
      <EmptyState icon={<Workflow size={28} />} title="还没有画布" line="画布文档会显示在这里。" />
    </div>
  );
}
