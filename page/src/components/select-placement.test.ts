import { expect, it } from 'vitest';
import { placeMenu } from './select-placement';

const trigger = (top: number) => ({ top, bottom: top + 32, left: 40, width: 200 });

it('opens below with the height its options need', () => {
  expect(placeMenu(trigger(100), 3, 800)).toEqual({ top: 136, left: 40, width: 200, maxHeight: 102, upwards: false });
});

it('never grows beyond 280 px', () => {
  expect(placeMenu(trigger(100), 20, 800).maxHeight).toBe(280);
});

it('opens upwards near the bottom of the window when there is more room above', () => {
  const p = placeMenu(trigger(700), 20, 760);
  expect(p.upwards).toBe(true);
  expect(p.maxHeight).toBe(280);
  expect(p.top).toBe(700 - 280 - 4);
});

it('shrinks to the room there is, but to no less than 72 px', () => {
  const p = placeMenu(trigger(40), 20, 140);
  expect(p.upwards).toBe(false);
  expect(p.maxHeight).toBe(72);
  expect(p.top).toBe(140 - 72 - 6);
});
