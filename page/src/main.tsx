import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { markPageStarting } from './page-ready';
import { serverClient } from './server/server-client';
import { AppShell } from './shell/AppShell';
import './styles.css';

markPageStarting();
// The remembered token is looked up at once; the log-in screen waits for it before its first check, so that a
// slow credential store never leaves the window blank.
void serverClient.init();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);
