// Lint of the page: the recommended JavaScript and TypeScript rules and React's hooks rules. Type-aware rules are
// left out: `npm run typecheck` already runs the compiler over the same files.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import { defineConfig } from 'eslint/config';

const UNCHECKED = {
  group: ['**/ipc', '**/ipc/*'],
  importNames: ['unchecked'],
  message: 'Use invoke and listen: their names and arguments are checked.',
};

// The four modes under src/modes/ never import one another: what they share lives in src/modes/shared/, and what
// one mode hands another (results sent on to the single-frame mode) goes through a store there. Each mode gets
// its own copy of the rule, naming every folder but its own; shared/ may import no mode at all.
// lint-fixtures/check.mjs shows the rule refusing such an import.
const MODES = ['batch', 'video', 'single-frame', 'canvas'];

function modeBoundaries() {
  return [...MODES, 'shared'].map((own) => {
    const others = MODES.filter((m) => m !== own);
    return {
      files: [`src/modes/${own}/**/*.{ts,tsx}`],
      rules: {
        'no-restricted-imports': [
          'error',
          {
            patterns: [
              UNCHECKED,
              {
                regex: `(^|/)(${others.join('|')})(/|$)`,
                message:
                  own === 'shared'
                    ? 'modes/shared/ serves every mode and imports none of them.'
                    : 'A mode imports only modes/shared/, the page-wide folders and itself; hand-offs to another mode go through a store in modes/shared/.',
              },
            ],
          },
        ],
      },
    };
  });
}

export default defineConfig(
  { ignores: ['node_modules/**', 'lint-fixtures/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: { globals: globals.browser },
  },
  {
    // The unchecked command channel is the bridge check page's, which sends what its user types.
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/bridge-check/**', 'src/ipc/**', 'src/modes/**'],
    rules: { 'no-restricted-imports': ['error', { patterns: [UNCHECKED] }] },
  },
  ...modeBoundaries(),
  {
    files: ['*.config.{js,ts}'],
    languageOptions: { globals: globals.node },
  },
);
