// Shows that the lint keeps the modes apart: each fixture is linted as if it sat at the given place in src/, and
// the import rule must report exactly where the table says. Run by `npm run lint` after ESLint's own pass, so
// page_lint fails if the rule stops catching a cross-mode import (or starts refusing an allowed one).
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';

const here = fileURLToPath(new URL('.', import.meta.url));
const cases = [
  { fixture: 'cross-mode-import.ts', as: 'src/modes/batch/fixture.ts', refusedLines: [2] },
  { fixture: 'shared-imports-mode.ts', as: 'src/modes/shared/fixture.ts', refusedLines: [2] },
  { fixture: 'shared-import.ts', as: 'src/modes/batch/fixture.ts', refusedLines: [] },
  { fixture: 'shared-import.ts', as: 'src/modes/canvas/fixture.ts', refusedLines: [] },
];

const eslint = new ESLint({ cwd: fileURLToPath(new URL('..', import.meta.url)) });
let failed = 0;
for (const c of cases) {
  const text = await readFile(here + c.fixture, 'utf8');
  const [result] = await eslint.lintText(text, { filePath: c.as });
  const refused = result.messages.filter((m) => m.ruleId === 'no-restricted-imports').map((m) => m.line);
  if (JSON.stringify(refused) !== JSON.stringify(c.refusedLines)) {
    failed++;
    console.error(`${c.fixture} as ${c.as}: import refused at lines [${refused}], expected [${c.refusedLines}]`);
  }
}
if (failed) process.exit(1);
