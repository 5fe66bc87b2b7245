// The colours that carry meaning on the canvas: each kind's accent and each data kind's port colour.
import type { CanvasDataKind } from './model';

const ACCENTS: Record<string, string> = {
  text: '#5ed4d1',
  image_input: '#e7bf65',
  mask_input: '#e58ab6',
  text_to_image: '#8db7ff',
  image_to_image: '#8db7ff',
  inpaint: '#c7a0ff',
  official_special: '#ff9e76',
  video_generation: '#7db8ff',
  result: '#9aa7a8',
};

export function kindAccent(kind: string): string {
  return ACCENTS[kind] ?? '#9aa7a8';
}

/** The mini-map's colour of a node: its accent, a muted grey for a kind it does not know. */
export function miniMapColour(kind: string | undefined): string {
  return (kind && ACCENTS[kind]) || '#727d7e';
}

const PORT_COLOURS: Record<CanvasDataKind, string> = {
  text: '#5ed4d1',
  image: '#e7bf65',
  mask: '#e58ab6',
  video: '#7db8ff',
};

export function portColour(kind: CanvasDataKind | null): string {
  return kind ? PORT_COLOURS[kind] : PORT_COLOURS.image;
}

/** Whether a result should be drawn as a video: by kind, by params, or by the file's extension. */
export function isVideoResult(kind: string, params: Record<string, unknown> | undefined, path: string): boolean {
  return kind === 'video_generation' || params?.media_kind === 'video' || /\.(mp4|webm|mov)([?#].*)?$/i.test(path);
}

/** Below this zoom a card is drawn in its far form (too small to read or press). */
export const FAR_ZOOM = 0.45;
