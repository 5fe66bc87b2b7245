// The video mode: batches of video cards kept in local storage, the editor with its materials and aliases, the
// import of video task files, and the cards generated through the maker's server by the engine (./engine.ts),
// whose finished videos the core saves beside each card's output as new versions. The work is the controller's
// (./useVideoController.ts); this component draws the batch list, the toolbar, the dock and the cards.
import { AskDialog } from '../../components/AskDialog';
import { formatCredits } from '../../helpers/format';
import { BatchList } from './BatchList';
import { CardArea } from './CardArea';
import { videoModeLabel } from './model';
import { useVideoController } from './useVideoController';
import { VideoDock } from './VideoDock';
import './video.css';

export interface VideoModeProps {
  onBalanceChanged?: () => void;
}

export function VideoMode({ onBalanceChanged }: VideoModeProps = {}) {
  const c = useVideoController(onBalanceChanged);
  const { batches, currentBatch, currentCard, shelf, cards, imageRefs, blankPrompt, anyForAll, anySelected } = c;
  const { runningCount, selected, editor, quote, busy, ask } = c;
  const { runQuote, createCard, generate, createBatch, importTasks, makeCurrentBatch, deleteBatch, cardActions, setSelected } = c;

  return (
    <div className="marlix-video" data-testid="video-mode">
      <BatchList
        batches={batches}
        currentId={currentBatch?.id}
        canGenerateAll={anyForAll}
        onNew={createBatch}
        onGenerateAll={() => generate('all')}
        onImport={() => void importTasks()}
        onPick={makeCurrentBatch}
        onDelete={deleteBatch}
      />
      <div className="marlix-work">
        <div className="marlix-work-toolbar">
          <div className="marlix-work-toolbar-start">
            <span className="marlix-work-title">{currentBatch?.name || '视频生成'}</span>
            <span className="marlix-work-subtitle">
              {`${videoModeLabel({ videoMode: editor.videoMode, references: shelf })} · ${editor.model} · `}
              {`${editor.ratio} · ${editor.duration}s · 参考 ${imageRefs.length}`}
            </span>
          </div>
          <div className="marlix-work-toolbar-end">
            <button
              type="button"
              className="marlix-button"
              data-testid="video-quote"
              disabled={quote.state === 'quoting' || blankPrompt}
              onClick={() => runQuote(editor.prompt, editor.model, editor.duration)}
            >
              {quote.state === 'quoting'
                ? '报价中'
                : quote.state === 'known'
                  ? `${formatCredits(quote.credits)} 积分`
                  : '报价'}
            </button>
            <button type="button" className="marlix-button" disabled={blankPrompt} onClick={() => createCard()}>
              创建卡片
            </button>
            <button
              type="button"
              className="marlix-button marlix-button-primary"
              disabled={blankPrompt}
              onClick={() => generate('current')}
            >
              生成当前
            </button>
          </div>
        </div>
        <div className="marlix-work-body">
          <VideoDock c={c} />
          <CardArea
            cards={cards}
            selected={selected}
            busy={busy.ids}
            currentId={currentCard?.id}
            runningCount={runningCount}
            canGenerateSelected={anySelected}
            canGenerateAll={anyForAll}
            actions={cardActions}
            onSelect={setSelected}
            onGenerate={generate}
          />
        </div>
      </div>
      {ask && <AskDialog ask={ask} />}
    </div>
  );
}
