// Following one payment order until it is paid, expires or cannot be checked any more: its status asked every few
// seconds, the order list asked when the status does not say paid (an order the list shows paid is paid), and a
// count of failed checks that stops the watch. A watch belongs to a session: once it ends (another order, a reset,
// the dialog gone), the answers still coming for it change nothing.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { serverClient } from '../server/server-client';

const POLL_MS = 3000;
const FAILURE_LIMIT = 10;
export const TAG = '[RechargeModal]';

export const messageOf = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : '');
const isSuccess = (status: unknown) => String(status ?? '').toLowerCase() === 'success';

export interface OrderWatch {
  polling: boolean;
  /** The last status line: the server's word, or what went wrong with asking. */
  serverStatus: string | null;
  /** The session now: an answer awaited under it counts only while it is still the session. */
  session(): number;
  start(orderId: string): void;
  /** A check at once, within the watch now ("点击刷新状态"). */
  refresh(orderId: string): void;
  /** Stops the timer; answers of checks already sent still count. */
  stop(): void;
  /** Ends the session: nothing watched so far counts any more, and the status is cleared. */
  abandon(): void;
}

export function useOrderWatch(onPaid: () => void): OrderWatch {
  const [polling, setPolling] = useState(false);
  const [serverStatus, setServerStatus] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const failures = useRef(0);
  // Bumped whenever a watch ends with the dialog, so that answers of an abandoned order change nothing.
  const watch = useRef(0);
  const paidCallback = useRef(onPaid);
  useLayoutEffect(() => {
    paidCallback.current = onPaid;
  });

  const stopTimer = useCallback(() => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  }, []);

  useEffect(
    () => () => {
      stopTimer();
      watch.current += 1;
    },
    [stopTimer],
  );

  const paid = useCallback(
    (session: number) => {
      if (session !== watch.current) return;
      stopTimer();
      setPolling(false);
      setServerStatus('success');
      paidCallback.current();
    },
    [stopTimer],
  );

  /** Whether the order list shows the order paid (then it is treated as paid). */
  const lookUp = useCallback(
    async (id: string, session: number) => {
      const orders = await serverClient.getRechargeOrders();
      const found = orders.some((o) => o.order_id === id && isSuccess(o.status));
      if (found && session === watch.current) {
        failures.current = 0;
        paid(session);
      }
      return found;
    },
    [paid],
  );

  const check = useCallback(
    async (id: string, session: number) => {
      try {
        const reply = await serverClient.queryOrderStatus(id);
        console.log(TAG, 'status', reply);
        if (session !== watch.current) return;
        failures.current = 0;
        const status = String(reply?.status ?? '');
        setServerStatus(status);
        if (status.toLowerCase() === 'success') return paid(session);
        if (status.toLowerCase() === 'expired') {
          stopTimer();
          setPolling(false);
          setServerStatus('订单已过期，请重新发起充值');
          return;
        }
        await lookUp(id, session).catch((e) => console.warn(TAG, 'order list', e));
      } catch (e) {
        console.warn(TAG, 'status check failed', e);
        if (session !== watch.current) return;
        try {
          if (await lookUp(id, session)) return;
        } catch (listError) {
          console.warn(TAG, 'order list', listError);
        }
        if (session !== watch.current) return;
        failures.current += 1;
        if (failures.current >= FAILURE_LIMIT) {
          stopTimer();
          setPolling(false);
          setServerStatus('网络异常，请点击手动刷新');
        } else {
          setServerStatus(`查询失败(${failures.current}): ${messageOf(e)}`);
        }
      }
    },
    [lookUp, paid, stopTimer],
  );

  return {
    polling,
    serverStatus,
    session: () => watch.current,
    start(id) {
      stopTimer();
      const session = ++watch.current;
      failures.current = 0;
      setPolling(true);
      setServerStatus(null);
      void check(id, session);
      timer.current = setInterval(() => void check(id, session), POLL_MS);
    },
    refresh: (id) => void check(id, watch.current),
    stop: stopTimer,
    abandon() {
      stopTimer();
      watch.current += 1;
      failures.current = 0;
      setPolling(false);
      setServerStatus(null);
    },
  };
}
