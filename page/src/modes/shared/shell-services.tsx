// What the shell offers every mode: the credits, the shared settings, the task panel switch, which mode is on
// screen and the way to another. The shell provides it once; a mode reads it with `useShellServices` instead of
// taking it through props.
import { createContext, useContext } from 'react';
import type { ShellSettings } from '../../shell/useShellSettings';

export type Mode = 'vorel' | 'single-frame' | 'video' | 'canvas';

export interface ShellServices {
  credits: number | null;
  /** Reads the credits again, after anything that may have changed them. */
  refreshCredits: () => void;
  openRecharge: () => void;
  settings: ShellSettings;
  showTaskPanel: boolean;
  /** The mode on screen; the others stay mounted, hidden. */
  activeMode: Mode;
  showMode: (mode: Mode) => void;
}

export const ShellServicesContext = createContext<ShellServices | null>(null);

export function useShellServices(): ShellServices {
  const services = useContext(ShellServicesContext);
  if (!services) throw new Error('useShellServices is used outside the shell');
  return services;
}
