// The page's pure model of a canvas document; the canvas mode and its tests import from here.
export * from './blank';
export * from './check';
export * from './document';
export * from './edit';
export * from './graph';
export * from './ids';
export * from './json';
export * from './ports';
export * from './settings';
