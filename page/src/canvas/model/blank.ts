// Blankness as the core judges it: empty, or only Unicode White_Space characters. JavaScript's trim() differs
// (it takes U+FEFF as space and leaves U+0085), so an id the page called sound would be refused on every save.
const WHITE_SPACE = /^[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;

export function isBlank(text: string): boolean {
  return WHITE_SPACE.test(text);
}
