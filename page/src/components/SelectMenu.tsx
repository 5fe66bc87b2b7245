// The page's drop-down: a trigger that shows the chosen label and a floating list placed above everything, so
// that a dialog or panel around the trigger never clips it.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { Check, ChevronDown } from 'lucide-react';
import { placeMenu, type MenuPlacement } from './select-placement';

export interface SelectOption {
  value: string | number;
  label: string;
  disabled?: boolean;
}

export interface SelectMenuProps {
  value: string | number | null | undefined;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  className?: string;
  placeholder?: string;
  ariaLabel?: string;
}

export function SelectMenu({
  value,
  options,
  onChange,
  disabled = false,
  className,
  placeholder = '请选择',
  ariaLabel,
}: SelectMenuProps) {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<MenuPlacement | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const listId = useId();
  const current = options.find((o) => String(o.value) === String(value ?? ''));
  // A menu whose trigger gets disabled closes, and stays closed when the trigger comes back.
  if (disabled && open) setOpen(false);

  const place = useCallback(() => {
    const box = trigger.current?.getBoundingClientRect();
    if (box) setPlacement(placeMenu(box, options.length, window.innerHeight));
  }, [options.length]);

  useLayoutEffect(() => {
    if (open) place();
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent) => {
      const target = e.target as Node;
      if (trigger.current?.contains(target) || menu.current?.contains(target)) return;
      setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    document.addEventListener('pointerdown', onPress, true);
    document.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
      document.removeEventListener('pointerdown', onPress, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [open, place]);

  return (
    <>
      <button
        ref={trigger}
        type="button"
        className={`marlix-select${className ? ` ${className}` : ''}${open ? ' marlix-is-open' : ''}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={ariaLabel}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        <span className={`marlix-select-label${current ? '' : ' marlix-is-placeholder'}`}>{current?.label ?? placeholder}</span>
        <ChevronDown size={14} className="marlix-select-chevron" aria-hidden />
      </button>
      {open &&
        placement &&
        createPortal(
          <div
            ref={menu}
            id={listId}
            role="listbox"
            className={`marlix-select-menu${placement.upwards ? ' marlix-is-upwards' : ''}`}
            style={{ top: placement.top, left: placement.left, width: placement.width, maxHeight: placement.maxHeight }}
          >
            {options.map((o) => {
              const chosen = current !== undefined && String(o.value) === String(current.value);
              return (
                <div
                  key={String(o.value)}
                  role="option"
                  aria-selected={chosen}
                  aria-disabled={o.disabled || undefined}
                  className={`marlix-select-option${chosen ? ' marlix-is-chosen' : ''}${o.disabled ? ' marlix-is-disabled' : ''}`}
                  onClick={() => {
                    if (o.disabled) return;
                    onChange(String(o.value));
                    setOpen(false);
                  }}
                >
                  <span>{o.label}</span>
                  {chosen && <Check size={13} aria-hidden />}
                </div>
              );
            })}
          </div>,
          document.body,
        )}
    </>
  );
}
