// Where the drop-down of SelectMenu opens: below its trigger when there is room, else above when there is more
// room there; never taller than 280 px.
export interface TriggerBox {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface MenuPlacement {
  top: number;
  left: number;
  width: number;
  maxHeight: number;
  upwards: boolean;
}

const ROW = 30;
const GAP = 2;
const PADDING = 8;
const LIMIT = 280;
const MARGIN = 6;

export function placeMenu(trigger: TriggerBox, optionCount: number, windowHeight: number): MenuPlacement {
  const needed = Math.min(LIMIT, ROW * optionCount + GAP * Math.max(0, optionCount - 1) + PADDING);
  const below = windowHeight - trigger.bottom - MARGIN;
  const above = trigger.top - MARGIN;
  const upwards = below < needed && above > below;
  const room = upwards ? above : below;
  const maxHeight = Math.min(needed, Math.max(72, room - 4), LIMIT);
  const top = upwards
    ? Math.max(MARGIN, trigger.top - maxHeight - 4)
    : Math.min(trigger.bottom + 4, windowHeight - maxHeight - MARGIN);
  return { top, left: trigger.left, width: trigger.width, maxHeight, upwards };
}
