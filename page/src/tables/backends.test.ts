import { describe, expect, it } from 'vitest';
import { APPAREL_PROMPT } from './apparel-prompt';
import {
  applyOfficialSpecial,
  backendChoices,
  backendLabel,
  buildModelId,
  enabledBackendOptions,
  findOfficialSpecial,
  normalizeBackend,
  normalizePreviewModeration,
  normalizePreviewQuality,
  officialSpecialConflict,
  officialSpecialSize,
  parseEnabledBackends,
  ratioList,
  resolveRatio,
  resolveSize,
  resolveVariant,
  sizeOptions,
  variantFromModelId,
  variantOptions,
  visiblePrompt,
} from './backends';

describe('enabled backends', () => {
  it('follow the table order, whatever the order of the setting', () => {
    expect(parseEnabledBackends('xais, 521.VE')).toEqual(['xais', '521.VE']);
    expect(parseEnabledBackends('521.VE,xais')).toEqual(['xais', '521.VE']);
    expect(parseEnabledBackends('  ')).toEqual(['xais', '521.VE', 'marlix_preview']);
    expect(parseEnabledBackends('foo,bar')).toEqual(['xais']);
  });

  it('this build offers the default and the alternative, never the preview backend', () => {
    expect(enabledBackendOptions).toEqual([
      { value: 'xais', label: '默认' },
      { value: '521.VE', label: '备用' },
    ]);
    const choices = backendChoices();
    expect([choices.defaultBackend, choices.alternativeBackend, choices.previewBackend]).toEqual([
      'xais',
      '521.VE',
      'xais',
    ]);
    expect(choices.otherThan('xais')).toBe('521.VE');
    expect(choices.otherThan('521.VE')).toBe('xais');
    expect(backendChoices(['xais']).otherThan('xais')).toBe('xais');
    expect(backendChoices(['xais', '521.VE', 'marlix_preview']).previewBackend).toBe('marlix_preview');
  });
});

describe('normalizeBackend', () => {
  it.each([
    [' xais_async ', 'xais'],
    ['didudev', 'xais'],
    ['dbgoc_async', '521.VE'],
    ['ai521_async', '521.VE'],
    ['521ai', '521.VE'],
    ['澜影预览', 'xais'],
    ['MarlixPreview', 'xais'],
    ['marlix_preview', 'xais'],
    ['foo', 'xais'],
    ['', 'xais'],
    [undefined, 'xais'],
  ])('%j gives %j in this build', (id, expected) => {
    expect(normalizeBackend(id)).toBe(expected);
  });

  it('falls back to the first enabled backend when the default is not enabled', () => {
    expect(normalizeBackend('xais', ['521.VE'])).toBe('521.VE');
    expect(normalizeBackend('澜影预览', ['xais', 'marlix_preview'])).toBe('marlix_preview');
  });

  it('labels the normalised backend', () => {
    expect(backendLabel('ai521')).toBe('备用');
    expect(backendLabel('unknown')).toBe('默认');
  });
});

describe('variants, ratios and sizes', () => {
  it('resolve against what the backend supports', () => {
    expect(resolveVariant('gpt_image2', 'xais')).toBe('pro');
    expect(resolveVariant('', '521.VE')).toBe('pro');
    expect(resolveVariant('gpt_image2', '521.VE')).toBe('gpt_image2');
    expect(resolveVariant('banana', '521.VE')).toBe('pro');
    expect(variantOptions('xais').map((v) => v.label)).toEqual(['Banana Pro', 'Banana 2']);
  });

  it.each([
    ['xais', 'pro', '21:9', '21:9'],
    ['xais', 'pro', '2:1', '1:1'],
    ['521.VE', 'v2', '8:1', '8:1'],
    ['521.VE', 'pro', '8:1', '1:1'],
    ['521.VE', 'pro', undefined, '1:1'],
  ])('ratio of %s %s %j is %j', (backend, variant, ratio, expected) => {
    expect(resolveRatio(backend, variant, ratio)).toBe(expected);
  });

  it('have lists of the sizes given', () => {
    expect(ratioList('521.VE', 'v2')).toHaveLength(24);
    expect(ratioList('521.VE', 'pro')).toHaveLength(20);
    expect(ratioList('xais', 'v2')).toHaveLength(10);
    expect(sizeOptions('521.VE', 'gpt_image2').map((o) => o.value)).toEqual(['1K', '2K', '4K']);
    expect(sizeOptions('521.VE', 'pro').map((o) => o.value)).toEqual(['1k', '2k', '4k']);
  });

  it.each([
    ['xais', '2k', 'pro', '2K'],
    ['521.VE', '2K', 'pro', '2k'],
    ['521.VE', '2k', 'gpt_image2', '2K'],
    ['xais', '1K', 'pro', '4K'],
    ['521.VE', ' 8k ', 'v2', '4k'],
  ])('size of %s %j %s is %j', (backend, size, variant, expected) => {
    expect(resolveSize(backend, size, variant)).toBe(expected);
  });
});

describe('model ids', () => {
  it.each([
    ['521.VE', 'pro', '16:9', '4K', 'Banana-pro-4k-16-9'],
    ['521.VE', 'v2', '1:1', '2k', 'Banana2-2k-1-1'],
    ['521.VE', 'pro', 'auto', '4k', 'Banana-pro-4k-auto'],
    ['xais', 'v2', '16:9', '2K', 'Nano_Banana_2_2K_0'],
    ['xais', 'pro', '1:1', '4k', 'Nano_Banana_Pro_4K_0'],
    ['521.VE', 'gpt_image2', '1:1', '1k', 'gpt-image-2-1K'],
    ['xais_async', 'gpt_image2', '16:9', '', 'Nano_Banana_Pro_4K_0'],
  ])('%s %s %s %s builds %s', (backend, variant, ratio, size, id) => {
    expect(buildModelId(backend, variant, ratio, size)).toBe(id);
  });

  it.each([
    ['Banana2-4k-1-1', 'v2'],
    ['gpt-image-2-4K', 'gpt_image2'],
    ['Nano_Banana_Pro_4K_0', 'pro'],
    ['Nano_Banana_2_2K_0', 'v2'],
    ['', 'pro'],
  ])('the variant of %s is %s', (id, variant) => {
    expect(variantFromModelId(id)).toBe(variant);
  });
});

describe('official specials', () => {
  const pro = findOfficialSpecial(' marlix_apparel_refine_pro ')!;
  const plain = findOfficialSpecial('marlix_apparel_refine')!;

  it('are found by trimmed id', () => {
    expect(pro.name).toBe('澜影特调-服装精修Pro');
    expect(findOfficialSpecial('')).toBeUndefined();
    expect(findOfficialSpecial('nope')).toBeUndefined();
  });

  it('fix their size in the form of the backend', () => {
    expect(officialSpecialSize(pro, '521.VE')).toBe('4k');
    expect(officialSpecialSize(pro, 'xais')).toBe('4K');
    expect(officialSpecialSize(plain, 'xais')).toBeUndefined();
  });

  it('name the channel they need when it is not the one given', () => {
    expect(officialSpecialConflict(pro, 'xais')).toBe('澜影特调-服装精修Pro 固定使用备用渠道。');
    expect(officialSpecialConflict(pro, 'ai521_async')).toBeUndefined();
    expect(officialSpecialConflict(plain, 'xais')).toBeUndefined();
  });

  it('override what they fix and keep the rest of the choice', () => {
    expect(applyOfficialSpecial(pro, { backend: 'xais', variant: 'pro', ratio: '16:9', size: '2K' })).toEqual({
      backend: '521.VE',
      variant: 'v2',
      ratio: '1:1',
      size: '4k',
    });
    expect(applyOfficialSpecial(plain, { backend: 'xais', variant: 'v2', ratio: '16:9', size: '2k' })).toEqual({
      backend: 'xais',
      variant: 'v2',
      ratio: '1:1',
      size: '2K',
    });
  });

  it('carry a prompt the page never shows', () => {
    expect(APPAREL_PROMPT).toHaveLength(1588);
    expect(APPAREL_PROMPT.split('\n\n')).toHaveLength(3);
    expect(visiblePrompt(`  ${APPAREL_PROMPT.replace(/\n/g, '\r\n')} \r\n`)).toBe('');
    const step = 'Image 1 (shape template) … Completely repaint the garment surface in Image 1 …';
    expect(visiblePrompt(step)).toBe('');
    expect(visiblePrompt(' a red dress\r\n')).toBe(' a red dress\r\n');
    expect(visiblePrompt('')).toBe('');
  });
});

it('normalises the preview options', () => {
  expect(['low', 'medium', 'auto', 'high', 'best', ''].map(normalizePreviewQuality)).toEqual([
    'low',
    'medium',
    'auto',
    'high',
    'high',
    'high',
  ]);
  expect(['auto', 'low', 'strict'].map(normalizePreviewModeration)).toEqual(['auto', 'low', 'low']);
});
