// What an empty canvas shows: three templates to start from.
import type { StarterTemplate } from './model';

export function Starters({ onStarter }: { onStarter: (template: StarterTemplate) => void }) {
  return (
    <div className="marlix-canvas-starters">
      <div className="marlix-canvas-kicker">START A WORKFLOW</div>
      <h2>把参考变成下一张作品。</h2>
      <p>从一个主图或一句描述开始。Marlix 会把输入、生成和结果连接成可以反复修改的工作流。</p>
      <div className="marlix-canvas-starter-cards">
        <button type="button" onClick={() => onStarter('image')}>
          <strong>从图片创作开始</strong>
          <span>描述 + 参考图 → 第一版图像</span>
        </button>
        <button type="button" onClick={() => onStarter('retouch')}>
          <strong>局部重绘</strong>
          <span>主图 + 蒙版</span>
        </button>
        <button type="button" onClick={() => onStarter('video')}>
          <strong>生成视频</strong>
          <span>画面 + 镜头运动</span>
        </button>
      </div>
      <p className="marlix-canvas-note">或者从节点库添加一个空节点。</p>
    </div>
  );
}
