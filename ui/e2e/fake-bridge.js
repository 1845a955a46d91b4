// A stand-in for the native side, for end-to-end tests of the page only. It is
// served by e2e/fake-core.mjs in place of /corvalith-bridge.js and never
// packaged. It answers a small, fixed set of commands with the reply shapes
// of the core, and records every call in window.__calls for the tests.
(() => {
  'use strict';
  const calls = [];
  const listeners = new Map();
  const engines = [
    { engine: 'postgres', name: 'PostgreSQL', mark: 'PG', hue: 210, group: 'relational', language: 'postgres', default_port: 5432, summary: 'The PostgreSQL server', versions: '10–17', priority: 1, available: true, beta: false, file_based: false, capabilities: caps(true) },
    { engine: 'sqlite', name: 'SQLite', mark: 'SL', hue: 200, group: 'relational', language: 'sqlite', default_port: null, summary: 'A local database file', versions: '3', priority: 2, available: true, beta: false, file_based: true, capabilities: caps(true) },
    { engine: 'redis', name: 'Redis', mark: 'RD', hue: 0, group: 'key_value', language: 'redis', default_port: 6379, summary: 'Redis', versions: '6–7', priority: 1, available: false, beta: false, file_based: false, capabilities: caps(false) },
  ];
  function caps(all) {
    const names = ['explorer', 'query_editor', 'grid_edit', 'import_export', 'cancel', 'ddl', 'schemas', 'materialized_views', 'explain', 'monitoring', 'transactions', 'schema_diff', 'backup'];
    return Object.fromEntries(names.map((n) => [n, all]));
  }
  const config = (over) => ({
    engine: 'postgres', host: 'db.internal', port: 5432, database: 'billing', username: 'app', ssl_mode: 'prefer', connect_timeout_secs: 10,
    tls_files: { ca_file: null, client_cert_file: null, client_key_file: null }, ssh: null, read_only: false,
    options: { keepalive_secs: 60, connect_retries: 0, idle_timeout_mins: 0, pool_size: 4 }, auth: { method: 'password' }, ...over,
  });
  const state = {
    folders: [{ id: 'f1', name: 'Work' }],
    connections: [
      { id: 'c1', name: 'Billing', folder_id: 'f1', environment: 'Production', favorite: true, config: config({}), has_password: true, ssh_secrets: [], last_used_at: Date.now() - 300000 },
      { id: 'c2', name: 'Local dev', folder_id: null, environment: 'Local', favorite: false, config: config({ host: 'localhost', database: 'dev' }), has_password: false, ssh_secrets: [], last_used_at: null },
    ],
    settings: null,
    sessions: 0,
  };
  const settings = {
    theme: 'dark', language: 'en', row_limit: 500, timeout_secs: 30, confirm_destructive: true, confirm_production_writes: true, keep_history: true,
    editor_font_size: 13, editor_font_family: 'JetBrains Mono', editor_line_height: 150, editor_ligatures: false, editor_vim: false, keymap: {},
    page_size: 100, manual_commit: false, mask_columns: true, mask_patterns: ['password', 'token'], history_max_entries: 20000, history_max_days: 0,
    history_redact_literals: false, autosave_scripts: true, ai_enabled: false, ai_provider: 'anthropic', ai_model: '', ai_endpoint: 'http://localhost:11434/v1',
    check_updates_on_launch: false, auto_install_updates: false, sync_folder: '', scripts_folder: '', backup_tools: {},
  };
  const error = (kind, message, extra = {}) => ({ kind, code: null, message, detail: null, hint: null, action: null, position: null, ...extra });
  const cols = [{ name: 'id', type_name: 'int8', numeric: true }, { name: 'name', type_name: 'text', numeric: false }, { name: 'api_token', type_name: 'text', numeric: false }, { name: 'data', type_name: 'jsonb', numeric: false }];
  const row = (i) => [{ kind: 'number', value: String(9007199254740993 + i).replace(/\d$/, String(i % 10)) }, i % 7 === 0 ? { kind: 'null' } : { kind: 'text', value: `customer ${i}` }, { kind: 'text', value: 'secret' }, { kind: 'json', value: '{"a":1,"b":[1,2]}', truncated: i === 1 ? true : undefined }];
  const page = (from, n) => Array.from({ length: n }, (_, k) => row(from + k));
  let fetched = 0;

  // Test-only, for bench/ui/grid_perf.mjs: SELECTs answer generated results of a
  // requested shape ({columns, first, more?, total, tag}), and each reply to
  // run_sql/fetch_more leaves a performance mark just before it resolves.
  let big = null;
  const bigKinds = [
    (i) => ({ kind: 'number', value: String(i) }),
    (i, t) => ({ kind: 'text', value: `name ${i}${t}` }),
    (i) => ({ kind: 'text', value: `user${i}@example.org` }),
    (i) => ({ kind: 'temporal', value: `2024-0${1 + (i % 9)}-1${i % 10} 12:34:56`, zoned: false }),
    (i) => ({ kind: 'number', value: `${(i * 37) % 100000}.${i % 100}` }),
    (i) => ({ kind: 'bool', value: i % 2 === 0 }),
    (i) => (i % 5 === 0 ? { kind: 'null' } : { kind: 'text', value: `a note about row ${i}\nsecond line` }),
    (i) => ({ kind: 'json', value: `{"id":${i},"tags":["a","b"]}` }),
    (i) => ({ kind: 'text', value: (i * 2654435761 % 4294967296).toString(16) }),
    (i) => ({ kind: 'number', value: String(i % 1000) }),
  ];
  const bigCols = (n) => Array.from({ length: n }, (_, c) => ({ name: `col_${c}`, type_name: ['int8', 'text', 'text', 'timestamp', 'numeric', 'bool', 'text', 'jsonb', 'text', 'int4'][c % 10], numeric: [0, 4, 9].includes(c % 10) }));
  const bigPage = (from, n) => Array.from({ length: Math.max(0, Math.min(n, big.total - from + 1)) }, (_, k) => Array.from({ length: big.columns }, (_, c) => bigKinds[c % 10](from + k, big.tag)));
  // Test-only: the open result is released as the core does for an idle
  // session; Load more then fails until the next run.
  let released = false;
  window.__releaseResult = () => (released = true);
  window.__bigResults = (shape) => ((big = shape ? { tag: '', ...shape } : null), (fetched = 0));

  function session(connectionId) {
    const c = state.connections.find((x) => x.id === connectionId);
    state.sessions++;
    return {
      session_id: `s${state.sessions}`, connection: c,
      server: { engine: 'postgres', version: '15.8', latency_ms: 3, tls: null, user: 'app', database: c.config.database, read_only: false },
      capabilities: caps(true), flavor: 'postgres', documents: null, keys: null, users: null, tunneled: false, insecure: 'TLS is optional: the connection may fall back to plain text.',
      table_actions: {},
    };
  }

  function statements(sql) {
    const out = [];
    let from = 0;
    for (let i = 0; i <= sql.length; i++) {
      if (i === sql.length || sql[i] === ';') {
        const text = sql.slice(from, i);
        const lead = text.length - text.trimStart().length;
        if (text.trim()) {
          const t = text.trim();
          const destructive = /^(drop|truncate)\b/i.test(t) || (/^delete\b/i.test(t) && !/\bwhere\b/i.test(t));
          const params = (t.match(/\$\d+/g) || []).length;
          out.push({ from: from + lead, to: from + lead + t.length, kind: t.split(/\s/)[0].toLowerCase(), writes: !/^select\b/i.test(t), destructive, has_params: params > 0, param_count: params });
        }
        from = i + 1;
      }
    }
    return out;
  }

  const handlers = {
    list_connections: () => ({ connections: state.connections, folders: state.folders }),
    list_engines: () => engines,
    keychain_status: () => ({ available: true, backend: 'Secret Service', detail: null }),
    stored_secrets: ({ id }) => {
      const c = state.connections.find((x) => x.id === id);
      return { password: !!c?.has_password, ssh: c?.ssh_secrets ?? [] };
    },
    get_settings: () => settings,
    save_settings: ({ settings: s }) => Object.assign(settings, s, { row_limit: Math.max(1, s.row_limit) }),
    scripts_folder_status: () => ({ folder: settings.scripts_folder || null, report: null, error: null }),
    set_scripts_folder: ({ folder }) => Object.assign(settings, { scripts_folder: folder ?? '' }),
    scripts_folder_sync: () => ({ folder: settings.scripts_folder || null, report: null, error: null }),
    ai_providers: () => [
      { provider: 'anthropic', name: 'Anthropic', base_url: 'https://api.anthropic.com', default_model: 'claude-default', key_required: true, key_url: null },
      { provider: 'custom', name: 'Custom (OpenAI-compatible)', base_url: '', default_model: '', key_required: false, key_url: null },
    ],
    // The page's probe asks with no session, which a core with the assistant refuses.
    ai_disclosure: () => { throw error('invalid_input', 'No session is open with that id.'); },
    ai_key_status: () => false,
    ai_set_key: () => null,
    // The list is of the provider saved in the record, as the core's is.
    ai_models: () => (settings.ai_provider === 'custom' ? ['local-small', 'local-large'] : ['claude-default']),
    // Kept in the browser tab's session storage, so that a reload finds what the page stored, as the core keeps it.
    get_ui_state: ({ key }) => JSON.parse(sessionStorage.getItem(`fake-ui:${key}`) ?? 'null'),
    set_ui_state: ({ key, value }) => (sessionStorage.setItem(`fake-ui:${key}`, JSON.stringify(value)), null),
    // Only the start-up probe's refusal: the compare screen is offered, and runs nothing here.
    data_compare_plan: () => { throw error('invalid_input', 'Choose a saved connection for each side.'); },
    app_info: () => ({ name: 'Corvalith', version: '0.3.2', os: 'linux', arch: 'x86_64', license: 'Proprietary' }),
    parse_url: ({ url }) => {
      if (!url) throw error('invalid_input', 'This is not a valid connection URL.');
      const m = /^postgres(?:ql)?:\/\/(?:([^@:]+)(?::([^@]*))?@)?([^:/]+)(?::(\d+))?\/?(.*)$/.exec(url);
      if (!m) throw error('invalid_input', 'This is not a valid connection URL.');
      return { config: config({ host: m[3], port: Number(m[4] || 5432), username: m[1] || '', database: m[5] || '' }), password: m[2] ?? null, name_suggestion: `${m[5] || m[3]}` };
    },
    test_connection: ({ draft }) => {
      if (draft.config.host === 'ssh-needed' && !state.trusted) {
        throw error('tls', 'The SSH host bastion:22 is not known yet.', { code: 'SSH_HOST_KEY_UNKNOWN', detail: 'Host bastion:22 · ssh-ed25519 · SHA256:' + 'Q'.repeat(43), action: 'Compare the fingerprint with the one your administrator gave you, then trust the key to continue.' });
      }
      return { engine: 'postgres', version: '15.8', latency_ms: 4, tls: { version: 'TLSv1.3', verified: true, mode: 'verify-full' }, user: draft.config.username, database: draft.config.database, read_only: false };
    },
    save_connection: ({ draft }) => {
      if (!draft.name.trim()) throw error('invalid_input', 'Connection name must be 1–200 characters.');
      const saved = { ...draft, id: draft.id ?? `c${Date.now()}`, has_password: draft.password.action === 'set', ssh_secrets: draft.ssh_secrets.map((s) => s.action === 'set'), last_used_at: null };
      state.connections = state.connections.filter((c) => c.id !== saved.id).concat(saved).sort((a, b) => a.name.localeCompare(b.name));
      return saved;
    },
    trust_host_key: () => ((state.trusted = true), null),
    connect: ({ connectionId }) => session(connectionId),
    reconnect: ({ sessionId, connectionId }) => ({ ...session(connectionId), session_id: sessionId }),
    disconnect: () => null,
    list_children: ({ parent }) => {
      if (!parent) return [{ kind: 'database', database: 'billing', schema: null, name: 'billing', expandable: true, row_estimate: null, comment: null, current: true }];
      if (parent.kind === 'database') return [{ kind: 'schema', database: 'billing', schema: 'public', name: 'public', expandable: true, row_estimate: null, comment: null, current: false }];
      return [
        { kind: 'table', database: 'billing', schema: 'public', name: 'customers', expandable: false, row_estimate: 1200, comment: 'Paying customers', current: false },
        { kind: 'view', database: 'billing', schema: 'public', name: 'active_customers', expandable: false, row_estimate: null, comment: null, current: false },
      ];
    },
    search_objects: ({ query }) => handlers.list_children({ parent: { kind: 'schema' } }).filter((n) => n.name.includes(query)),
    analyze_sql: ({ sql }) => statements(sql),
    format_sql: ({ sql }) => sql.replace(/\s+/g, ' ').replace(/ from /gi, '\nFROM ').trim(),
    run_sql: ({ sql, params, confirmation }) => {
      released = false;
      const list = statements(sql);
      const danger = list.filter((s) => s.destructive);
      if (danger.length && !confirmation) {
        return { status: 'needs_confirmation', request: { title: 'Run a destructive statement?', reasons: ['DROP removes the object and all of its data.', 'This changes data on the production connection Billing.'], require_typed_name: 'Billing', destructive: true, connection_name: 'Billing', environment: 'Production' } };
      }
      if (danger.length && confirmation.typed_name?.trim() !== 'Billing') throw error('invalid_input', 'Type Billing exactly to confirm.');
      fetched = 0;
      const outcomes = list.map((s, index) => {
        const text = sql.slice(s.from, s.to);
        if (/selec\b|form\b/i.test(text)) {
          const at = text.search(/form\b|selec\b/i);
          return { index, from: s.from, to: s.to, result: null, error: error('syntax', `syntax error at or near "${text.slice(at).split(/\s/)[0]}"`, { code: '42601', position: [...text.slice(0, at)].length + 1 }) };
        }
        if (big && /^select/i.test(text)) return { index, from: s.from, to: s.to, result: { columns: bigCols(big.columns), rows: bigPage(1, big.first), has_more: big.first < big.total, command: 'SELECT', affected: null, duration_ms: 12, notices: [] }, error: null };
        if (/^select/i.test(text)) return { index, from: s.from, to: s.to, result: { columns: cols, rows: page(1, 500), has_more: true, command: 'SELECT', affected: null, duration_ms: 12, notices: params.length ? [`params: ${JSON.stringify(params)}`] : [] }, error: null };
        return { index, from: s.from, to: s.to, result: { columns: [], rows: [], has_more: false, command: s.kind.toUpperCase(), affected: 3, duration_ms: 2, notices: [] }, error: null };
      });
      const stop = outcomes.findIndex((o) => o.error);
      const shown = stop >= 0 ? outcomes.slice(0, stop + 1) : outcomes;
      const last = shown[shown.length - 1];
      return { status: 'done', value: { outcomes: shown, has_more: !!last?.result?.has_more, tx_state: 'auto' } };
    },
    fetch_more: ({ limit }) => {
      if (released) throw error('invalid_input', 'The rest of this result was released; run the statement again to read more.', { code: 'result_released' });
      if (big) {
        const n = big.more ?? limit;
        const rows = bigPage(big.first + fetched + 1, n);
        fetched += rows.length;
        return { rows, has_more: big.first + fetched < big.total, duration_ms: 5 };
      }
      fetched += limit;
      return { rows: page(501 + fetched - limit, limit), has_more: fetched < 2000, duration_ms: 5 };
    },
    cancel_query: () => false,
    transaction: ({ action }) => (action === 'begin' ? 'open' : 'auto'),
    explain: () => ({
      plan: { label: 'Hash Join', detail: 'customers.id = orders.customer_id', cost: 120.5, rows: 100, actual_ms: 8.2, actual_rows: 2000, loops: 1, props: [['Hash Cond', '(id = customer_id)']], children: [
        { label: 'Seq Scan', detail: 'on customers', cost: 40, rows: 1200, actual_ms: 2.1, actual_rows: 1200, loops: 1, props: [], children: [] },
        { label: 'Hash', detail: null, cost: 60, rows: 500, actual_ms: 5.5, actual_rows: 510, loops: 1, props: [], children: [] }] },
      raw: 'Hash Join  (cost=0.00..120.50 rows=100)', analyzed: true, planning_ms: 0.4, execution_ms: 8.9,
    }),
    table_structure: () => ({
      object: { kind: 'table', database: 'billing', schema: 'public', name: 'customers' },
      columns: cols.map((c) => ({ name: c.name, data_type: c.type_name, nullable: c.name !== 'id', default: null, primary_key: c.name === 'id', generated: false, identity: c.name === 'id', editable: true, numeric: c.numeric, comment: null })),
      constraints: [{ kind: 'primary_key', name: 'customers_pkey', definition: 'PRIMARY KEY (id)' }], indexes: [], row_identity: ['id'], full_row_key: [], comment: 'Paying customers', row_estimate: 1200, foreign_keys: [], size: { total_bytes: 81920, table_bytes: 65536, index_bytes: 16384 },
    }),
    table_page: ({ request }) => ({ columns: cols, rows: page(request.offset + 1, Math.min(request.limit, 60)), offset: request.offset, has_more: true, duration_ms: 3 }),
    row_count: () => ({ count: 1200, exact: false }),
    preview_changes: ({ changes }) => changes.map((c) => `${c.op.toUpperCase()} … ;\n`).join(''),
    apply_changes: ({ confirmation, changes }) =>
      confirmation
        ? { status: 'done', value: { inserted: changes.filter((c) => c.op === 'insert').length, updated: changes.filter((c) => c.op === 'update').length, deleted: changes.filter((c) => c.op === 'delete').length, duration_ms: 4 } }
        : { status: 'needs_confirmation', request: { title: 'Write to production?', reasons: ['This changes data on the production connection Billing.'], require_typed_name: null, destructive: false, connection_name: 'Billing', environment: 'Production' } },
    cell_value: () => ({ kind: 'json', value: '{"a":1,"b":[1,2],"c":"the whole value"}' }),
    table_ddl: () => 'CREATE TABLE public.customers (\n  id bigint PRIMARY KEY,\n  name text\n);',
    object_dependencies: () => ({ uses: [], used_by: [{ object: { kind: 'view', database: 'billing', schema: 'public', name: 'active_customers' }, relation: 'view' }] }),
    generate_sql: ({ object, kind }) => `${kind.toUpperCase()} … FROM ${object.name};`,
    qualified_name: ({ object }) => `public.${object.name}`,
    schema_model: () => ({ tables: [{ object: { kind: 'table', database: 'billing', schema: 'public', name: 'customers' }, columns: cols.map((c) => ({ name: c.name, data_type: c.type_name, nullable: true, primary_key: c.name === 'id' })) }], foreign_keys: [], truncated: false }),
    session_options: () => [],
    list_history: () => ({ entries: [{ id: 2, connection_id: 'c1', connection_name: 'Billing', database: 'billing', sql: 'SELECT * FROM customers', executed_at: Date.now() - 60000, duration_ms: 12, status: 'ok', rows: 500, error: null }], total: 1 }),
    list_scripts: () => [],
    list_snippets: () => [{ id: 'n1', name: 'Select all', prefix: 'sel', body: 'SELECT * FROM ', updated_at: Date.now() }],
    read_sql_file: ({ path }) => { throw error('invalid_input', path ? 'The file is not UTF-8 text.' : 'Choose a file with the file dialog.'); },
  };

  async function invoke(command, args = {}) {
    calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
    await new Promise((r) => setTimeout(r, 5));
    const h = handlers[command];
    if (!h) throw `Command ${command} not found`;
    const reply = JSON.parse(JSON.stringify(h(args)));
    if (big && (command === 'run_sql' || command === 'fetch_more')) performance.mark(`reply:${command}`);
    return reply;
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  window.__calls = calls;
  // Test-only: another page saves these fields into the record this core keeps.
  window.__savedElsewhere = (fields) => Object.assign(settings, fields);
  window.__emit = (event, payload) => listeners.get(event)?.forEach((h) => h({ event, payload }));
  window.corvalith = Object.freeze({ invoke, listen, mode: 'browser' });
})();
