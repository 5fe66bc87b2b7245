// The user's credits while logged in: read at once, every 30 s and whenever the window gains focus. Any failure
// makes them unknown; a drop from a known positive amount to exactly 0 opens the recharge dialog.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { roundCredits } from '../helpers/format';
import { serverClient } from '../server/server-client';

const REFRESH_MS = 30_000;

export function useCredits(loggedIn: boolean, onRanOut: () => void) {
  const [credits, setCreditsState] = useState<number | null>(null);
  const held = useRef<number | null>(null);
  // Answers of a logged-in state that has ended change nothing.
  const generation = useRef(0);
  const ranOut = useRef(onRanOut);
  useLayoutEffect(() => {
    ranOut.current = onRanOut;
  });
  // Logging out forgets the credits at once.
  const [wasLoggedIn, setWasLoggedIn] = useState(loggedIn);
  if (wasLoggedIn !== loggedIn) {
    setWasLoggedIn(loggedIn);
    if (!loggedIn) setCreditsState(null);
  }

  const setCredits = (value: number | null) => {
    held.current = value;
    setCreditsState(value);
  };

  const refresh = useCallback(async () => {
    const asked = generation.current;
    try {
      const reply = await serverClient.getBalance();
      if (asked !== generation.current) return;
      const value = reply?.credits;
      if (typeof value !== 'number' || !Number.isFinite(value)) return setCredits(null);
      if (value === 0 && held.current !== null && held.current > 0) ranOut.current();
      setCredits(roundCredits(value));
    } catch {
      if (asked === generation.current) setCredits(null);
    }
  }, []);

  useEffect(() => {
    generation.current += 1;
    if (!loggedIn) {
      held.current = null;
      return;
    }
    // refresh sets state only once the balance has answered, never while the effect runs.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    const onFocus = () => void refresh();
    window.addEventListener('focus', onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [loggedIn, refresh]);

  return { credits, refresh };
}
