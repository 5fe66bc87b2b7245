// Lint of the page: the recommended JavaScript and TypeScript rules and React's hooks rules. Type-aware rules are
// left out: `npm run typecheck` already runs the compiler over the same files.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import { defineConfig } from 'eslint/config';

export default defineConfig(
  { ignores: ['node_modules/**'] },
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
    ignores: ['src/bridge-check/**', 'src/ipc/**'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              group: ['**/ipc', '**/ipc/*'],
              importNames: ['unchecked'],
              message: 'Use invoke and listen: their names and arguments are checked.',
            },
          ],
        },
      ],
    },
  },
  {
    files: ['*.config.{js,ts}'],
    languageOptions: { globals: globals.node },
  },
);
