import { expect, it } from 'vitest';
import { backendChoices } from '../tables/backends';
import { parsePathPresets, resolveStoredBackends } from './useShellSettings';

it.each([
  ['', '', 'xais', '521.VE'],
  ['xais_async', '', 'xais', '521.VE'],
  ['521.VE', '521.VE', '521.VE', 'xais'],
  ['ai521', 'xais', '521.VE', 'xais'],
  ['marlix_preview', 'marlix_preview', 'xais', '521.VE'],
])('stored backends %j / %j come out as %s / %s', (primary, backup, p, b) => {
  expect(resolveStoredBackends(primary, backup, backendChoices())).toEqual({ primary: p, backup: b });
});

it('takes stored presets only when they are an object', () => {
  expect(parsePathPresets('{"日常":{"inputDir":"/a","outputDir":"/b"}}')).toEqual({
    日常: { inputDir: '/a', outputDir: '/b' },
  });
  expect(parsePathPresets('[1]')).toBeNull();
  expect(parsePathPresets('null')).toBeNull();
  expect(parsePathPresets('{oops')).toBeNull();
});
