import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BridgeCheck } from './BridgeCheck';
import './bridge-check.css';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <BridgeCheck />
  </StrictMode>,
);
