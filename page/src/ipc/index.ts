// The page's one way to the core and the shell: invoke(cmd, args) and listen(event, handler), the shell's
// extension commands and the asset address helper. Inside the window it rides the window's bridge; in a browser
// it talks to marlix-browser-host. Screens import from here only.
export { assetUrl, errorText, hasShell, invoke, invokeText, listen, transportKind, unchecked, useTransport } from './core';
export type { EventHandler, PageEvent, Transport, Unlisten } from './core';
export type * from './commands';
export type * from './records';
export * from './extensions';
