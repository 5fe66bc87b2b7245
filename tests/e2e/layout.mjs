// What a journey checks of a whole window: no two visible texts overlap, and every button that can be seen is
// the element found at its own centre (nothing lies over it). What a scrolling or clipping box hides is not seen.

/**
 * The problems found on the page as it is now: `{texts: [...], covered: [...]}`, each a short description. With
 * `within` (a selector), only what lies inside that element is checked: an open overlay covers what is under it.
 */
export async function layoutProblems(page, within = 'body') {
  return page.evaluate((within) => {
    const root = document.querySelector(within);
    const view = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    const intersect = (a, b) => ({
      left: Math.max(a.left, b.left),
      top: Math.max(a.top, b.top),
      right: Math.min(a.right, b.right),
      bottom: Math.min(a.bottom, b.bottom),
    });
    const empty = (r) => r.right - r.left < 1 || r.bottom - r.top < 1;
    const shown = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
        if (e.getAttribute('aria-hidden') === 'true') return false;
      }
      return true;
    };
    // The part of a box its clipping ancestors and the window leave visible.
    const visiblePart = (el, rect) => {
      let r = intersect(rect, view);
      for (let e = el; e && !empty(r); e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.overflowX !== 'visible' || style.overflowY !== 'visible') r = intersect(r, e.getBoundingClientRect());
      }
      return r;
    };
    const describe = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.split(' ')[0]}` : ''} "${(el.textContent ?? '').trim().slice(0, 24)}"`;

    // Each text node's line boxes, cut to what is visible.
    const texts = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const el = node.parentElement;
      if (!el || !shown(el) || el.closest('svg, canvas, option, script, style')) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const line of range.getClientRects()) {
        const part = visiblePart(el, { left: line.left, top: line.top, right: line.right, bottom: line.bottom });
        if (!empty(part)) texts.push({ el, part });
      }
    }
    const textProblems = [];
    for (let i = 0; i < texts.length; i++) {
      for (let j = i + 1; j < texts.length; j++) {
        const a = texts[i];
        const b = texts[j];
        if (a.el === b.el) continue;
        const both = intersect(a.part, b.part);
        // More than a sliver: glyph boxes of neighbouring lines may touch by a pixel.
        if (both.right - both.left > 2 && both.bottom - both.top > 2) {
          textProblems.push(`${describe(a.el)} overlaps ${describe(b.el)}`);
        }
      }
    }

    const covered = [];
    for (const button of root.querySelectorAll('button, [role=button], [role=tab], input, select, textarea')) {
      if (!shown(button)) continue;
      const part = visiblePart(button, button.getBoundingClientRect());
      if (empty(part)) continue;
      const x = (part.left + part.right) / 2;
      const y = (part.top + part.bottom) / 2;
      const hit = document.elementFromPoint(x, y);
      if (hit && (hit === button || button.contains(hit) || hit.contains(button) && hit.tagName === 'LABEL')) continue;
      covered.push(`${describe(button)} at ${Math.round(x)},${Math.round(y)} is under ${hit ? describe(hit) : 'nothing'}`);
    }
    return { texts: [...new Set(textProblems)], covered: [...new Set(covered)] };
  }, within);
}
