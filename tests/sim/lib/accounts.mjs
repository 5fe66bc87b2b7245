// Accounts of the maker's server: log-in, tokens, credits. Expiry is per token, so that logging in
// again after an expiry gives a working token while the old ones stay refused.
import crypto from 'node:crypto';
import { DEFAULT_ACCOUNTS } from './defaults.mjs';

export function createAccounts() {
  const users = new Map();
  const tokens = new Map(); // token → { username, expired }

  const tokensOf = (username) => [...tokens].filter(([, t]) => t.username === username);
  const upsert = ({ username, password, credits, token, token_expired }) => {
    const user = users.get(username) ?? { id: users.size + 1, username, password: '', credits: 0 };
    if (password !== undefined) user.password = password;
    if (credits !== undefined) user.credits = credits;
    users.set(username, user);
    if (token !== undefined) tokens.set(token, { username, expired: false });
    if (token_expired !== undefined) for (const [, t] of tokensOf(username)) t.expired = Boolean(token_expired);
    return user;
  };
  DEFAULT_ACCOUNTS.forEach(upsert);

  return {
    upsert,
    get: (username) => users.get(username) ?? null,
    list: () =>
      [...users.values()].map((u) => ({
        ...u,
        tokens: tokensOf(u.username).map(([token, t]) => ({ token, expired: t.expired })),
      })),
    login(username, password) {
      const user = users.get(username);
      if (!user || user.password !== password) return null;
      const token = `simtok-${crypto.randomBytes(12).toString('hex')}`;
      tokens.set(token, { username, expired: false });
      return { user, token };
    },
    // → { user, token } or { error: "missing" | "invalid" | "expired" }
    authenticate(authorization) {
      if (!authorization) return { error: 'missing' };
      const m = /^Bearer (.+)$/.exec(authorization);
      const t = m && tokens.get(m[1]);
      if (!t) return { error: 'invalid' };
      return t.expired ? { error: 'expired' } : { user: users.get(t.username), token: m[1] };
    },
    charge(user, cost) {
      if (user.credits < cost) return false;
      user.credits = Math.round((user.credits - cost) * 1000) / 1000;
      return true;
    },
    credit(user, amount) {
      user.credits = Math.round((user.credits + amount) * 1000) / 1000;
    },
  };
}
