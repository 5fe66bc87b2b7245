// Command line and environment of the simulator process.

export const USAGE = 'usage: node server.mjs [--port N] [--parent-pid P]   (env MARLIX_SIM_PORT; --port wins; 0 picks a free port)';

const port = (text, what) => {
  if (!/^\d+$/.test(text ?? '') || Number(text) > 65535) throw new Error(`${what} must be a port number 0-65535, got ${JSON.stringify(text)}`);
  return Number(text);
};

// → { port, parentPid, help }; throws with a readable message on bad input.
export function parseOptions(argv, env) {
  const options = { port: env.MARLIX_SIM_PORT ? port(env.MARLIX_SIM_PORT, 'MARLIX_SIM_PORT') : 0, parentPid: null, help: false };
  for (let i = 0; i < argv.length; i++) {
    const [flag, inline] = argv[i].split(/=(.*)/s);
    const value = () => (inline !== undefined ? inline : argv[++i]);
    if (flag === '--port') options.port = port(value(), '--port');
    else if (flag === '--parent-pid') {
      const v = value();
      if (!/^\d+$/.test(v ?? '') || Number(v) < 1) throw new Error(`--parent-pid must be a process id, got ${JSON.stringify(v)}`);
      options.parentPid = Number(v);
    } else if (flag === '--help' || flag === '-h') options.help = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return options;
}
