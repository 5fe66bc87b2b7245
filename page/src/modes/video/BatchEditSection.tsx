// The fold that sets model, ratio and duration on the chosen cards at once.
import { useState } from 'react';
import { SelectMenu } from '../../components/SelectMenu';
import { Field } from './controls';
import { DURATION_OPTIONS, MODEL_OPTIONS, RATIO_OPTIONS } from './options';

export interface BatchEdit {
  model: string;
  ratio: string;
  duration: number;
}

interface Props {
  value: BatchEdit;
  selectedCount: number;
  cardCount: number;
  onChange: (value: BatchEdit) => void;
  onApply: (scope: 'selected' | 'all') => void;
}

export function BatchEditSection({ value, selectedCount, cardCount, onChange, onApply }: Props) {
  const [open, setOpen] = useState(false);
  return (
    <section className="marlix-card marlix-dock-section">
      <button type="button" className="marlix-link-button" onClick={() => setOpen((o) => !o)}>
        {`批量修改参数 ${open ? '收起' : '展开'} · 模型/比例/时长`}
      </button>
      {open && (
        <>
          <div className="marlix-dock-note">把下面三项参数一次性套用到全部或勾选的卡片（不改提示词、素材、成片）。</div>
          <Field label="模型">
            <SelectMenu
              value={value.model}
              options={MODEL_OPTIONS}
              ariaLabel="批量模型"
              onChange={(model) => onChange({ ...value, model })}
            />
          </Field>
          <Field label="比例">
            <SelectMenu
              value={value.ratio}
              options={RATIO_OPTIONS}
              ariaLabel="批量比例"
              onChange={(ratio) => onChange({ ...value, ratio })}
            />
          </Field>
          <Field label="时长">
            <SelectMenu
              value={value.duration}
              options={DURATION_OPTIONS}
              ariaLabel="批量时长"
              onChange={(d) => onChange({ ...value, duration: Number(d) })}
            />
          </Field>
          <div className="marlix-dock-line">
            <button
              type="button"
              className="marlix-button"
              disabled={selectedCount === 0}
              onClick={() => onApply('selected')}
            >
              {`应用到勾选（${selectedCount}）`}
            </button>
            <button type="button" className="marlix-button" onClick={() => onApply('all')}>
              {`应用到全部（${cardCount}）`}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
