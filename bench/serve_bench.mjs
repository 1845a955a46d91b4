// Browser mode speed as a browser sees it: the page bundle and run_sql /
// fetch_more replies of `corvalith --serve` against the PostgreSQL of the
// test services, with gzip offered as every browser does. Prints the median
// of each figure.
//   scripts/services.sh run -- env CORVALITH_EXE=build/release/app/corvalith node bench/serve_bench.mjs
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServe } from '../ui/e2e/harness.mjs';

const rounds = Number(process.env.ROUNDS ?? 7);
const core = startServe({ exe: process.env.CORVALITH_EXE, home: mkdtempSync(join(tmpdir(), 'cv-serve-bench-')), wrapper: process.env.CV_SECRET_SERVICE_WRAPPER });
const address = new URL(await core.url);
const origin = address.origin;
const headers = { Authorization: `Bearer ${address.searchParams.get('token')}`, 'Accept-Encoding': 'gzip, deflate, br' };

async function timed(fn) {
  const started = performance.now();
  const value = await fn();
  return { ms: performance.now() - started, value };
}
async function invoke(command, args) {
  const res = await fetch(`${origin}/__cv/invoke?command=${command}`, { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  const body = await res.json();
  if (!body.ok) throw new Error(`${command}: ${JSON.stringify(body.error)}`);
  return { body: body.value, encoding: res.headers.get('content-encoding') };
}
async function median(name, fn) {
  const times = [];
  let note = '';
  for (let i = 0; i < rounds; i++) {
    const { ms, value } = await timed(fn);
    times.push(ms);
    note = value ?? '';
  }
  times.sort((a, b) => a - b);
  console.log(`${name.padEnd(44)} ${times[times.length >> 1].toFixed(1).padStart(8)} ms  (min ${times[0].toFixed(1)}, max ${times[times.length - 1].toFixed(1)}) ${note}`);
}

try {
  const index = await (await fetch(`${origin}/`, { headers })).text();
  const bundle = /src="(\/assets\/[^"]+\.js)"/.exec(index)?.[1];
  await median(`GET ${bundle}`, async () => {
    const res = await fetch(`${origin}${bundle}`, { headers });
    const bytes = (await res.arrayBuffer()).byteLength;
    return `${bytes} bytes, Content-Encoding ${res.headers.get('content-encoding') ?? 'none'}, Cache-Control ${res.headers.get('cache-control')}`;
  });
  const pg = { host: process.env.CV_PG_HOST, port: Number(process.env.CV_PG_PORT), user: process.env.CV_PG_PW_USER, password: process.env.CV_PG_PW_PASSWORD };
  const saved = await invoke('save_connection', {
    draft: {
      id: null, name: 'bench', folder_id: null, environment: 'Local', favorite: false, ssh_secrets: [],
      password: { action: 'set', value: pg.password },
      config: {
        engine: 'postgres', host: pg.host, port: pg.port, database: 'postgres', username: pg.user, ssl_mode: 'prefer', connect_timeout_secs: 10,
        tls_files: { ca_file: null, client_cert_file: null, client_key_file: null }, ssh: null, read_only: false,
        options: { keepalive_secs: 60, connect_retries: 0, idle_timeout_mins: 0, pool_size: 4 }, auth: { method: 'password' },
      },
    },
  });
  const session = (await invoke('connect', { connectionId: saved.body.id })).body.session_id;
  const run = (sql) => invoke('run_sql', { sessionId: session, sql, params: [], confirmation: null });
  await median('run_sql select 1', async () => `encoding ${(await run('select 1')).encoding ?? 'none'}`);
  await median('run_sql first page of 1,000,000 rows', async () => {
    const { body } = await run('select g, md5(g::text) from generate_series(1, 1000000) g');
    return `${body.value.outcomes[0].result.rows.length} rows, core ${body.value.outcomes[0].result.duration_ms} ms`;
  });
  await median('fetch_more 5,000 rows', async () => {
    const { body } = await invoke('fetch_more', { sessionId: session, limit: 5000 });
    return `${body.rows.length} rows, core ${body.duration_ms} ms`;
  });
  await invoke('disconnect', { sessionId: session });
} finally {
  await core.close();
}
