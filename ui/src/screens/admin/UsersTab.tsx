// Accounts, roles and privileges of the server behind a session. Every
// change shows its SQL (passwords as ***) before it runs, then the
// confirmation the core asks for. The account model decides what is offered.
import { useEffect, useState } from 'react';
import { Modal } from '../../components/Modal';
import { runGuarded } from '../../components/confirm';
import {
  admin, type AccountInfo, type AccountList, type AccountModel, type AccountPrivileges, type AccountRef,
  type GrantTarget, type PrivilegeLevel, type UserChange,
} from '../../ipc/admin';
import { errorOf } from '../../ipc/failure';
import type { ErrorReply } from '../../ipc/types';
import { SessionError } from '../connection/SessionError';

const FLAG_LABELS: Record<string, string> = {
  login: 'Can log in', superuser: 'Superuser', createdb: 'Create databases', createrole: 'Create roles',
  inherit: 'Inherit privileges', replication: 'Replication', bypassrls: 'Bypass row security',
};
const LEVEL_LABELS: Record<PrivilegeLevel, string> = {
  server: 'Server', database: 'Database', schema: 'Schema', schema_tables: 'All tables in schema', table: 'Table',
};

function refOf(a: AccountInfo): AccountRef {
  return { name: a.name, host: a.host };
}
function shown(a: AccountRef): string {
  return a.host ? `${a.name}@${a.host}` : a.name;
}

interface Pending { title: string; change: UserChange; sql: string }

export function UsersTab(props: { sessionId: string; model: AccountModel; database: string }) {
  const { model } = props;
  const userHost = model.model === 'user_host';
  const [list, setList] = useState<AccountList | null>(null);
  const [selected, setSelected] = useState<AccountRef | null>(null);
  const [privileges, setPrivileges] = useState<AccountPrivileges | null>(null);
  const [error, setError] = useState<ErrorReply | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  // New account form.
  const [name, setName] = useState('');
  const [host, setHost] = useState('%');
  const [password, setPassword] = useState('');
  const [login, setLogin] = useState(true);
  const [isRole, setIsRole] = useState(false);
  // Grant form.
  const levels = model.levels.map((l) => l.level);
  const [level, setLevel] = useState<PrivilegeLevel>(levels[0] ?? 'database');
  const [database, setDatabase] = useState(props.database);
  const [schema, setSchema] = useState(userHost ? '' : 'public');
  const [table, setTable] = useState('');
  const [chosen, setChosen] = useState<string[]>([]);
  const [newPassword, setNewPassword] = useState('');
  const [flagsOn, setFlagsOn] = useState<string[]>([]);
  const [limit, setLimit] = useState('');
  const [validUntil, setValidUntil] = useState('');
  const [locked, setLocked] = useState(false);
  const [newName, setNewName] = useState('');
  const [memberRole, setMemberRole] = useState('');

  const load = async () => {
    try {
      setList(await admin.accounts(props.sessionId));
    } catch (e) {
      setError(errorOf(e));
    }
  };
  useEffect(() => void load(), [props.sessionId]);

  const loadPrivileges = async (account: AccountRef) => {
    try {
      setPrivileges(await admin.privileges(props.sessionId, account, props.database));
    } catch (e) {
      setError(errorOf(e));
    }
  };
  useEffect(() => {
    setPrivileges(null);
    if (selected) void loadPrivileges(selected);
  }, [selected?.name, selected?.host]);

  const current = list?.accounts.find((a) => selected && a.name === selected.name && a.host === selected.host) ?? null;
  // The attribute form starts from what the server keeps.
  useEffect(() => {
    setFlagsOn(current?.flags ?? []);
    setLimit('');
    setValidUntil('');
    setLocked(current?.locked ?? false);
    setNewName('');
  }, [current?.name, current?.host, list]);

  const alter = (a: AccountInfo) => {
    const flags = model.flags.filter((f) => a.flags.includes(f) !== flagsOn.includes(f)).map((f) => ({ flag: f, on: flagsOn.includes(f) }));
    void propose('Change attributes', {
      op: 'alter', account: refOf(a),
      attributes: {
        flags,
        connection_limit: model.connection_limit && limit.trim() !== '' ? Number(limit) : null,
        valid_until: model.valid_until && validUntil.trim() !== '' ? validUntil : null,
        locked: model.lock && locked !== (a.locked ?? false) ? locked : null,
        expire_password: false, limits: null,
      },
    });
  };

  const propose = async (title: string, change: UserChange) => {
    setError(null);
    try {
      setPending({ title, change, sql: await admin.preview(props.sessionId, change) });
    } catch (e) {
      setError(errorOf(e));
    }
  };

  const run = async (p: Pending) => {
    setPending(null);
    try {
      const outcome = await runGuarded((confirmation) => admin.apply(props.sessionId, p.change, confirmation));
      if (outcome.status !== 'done') return;
      setNotice(`${p.title}: ${outcome.value} statement${outcome.value === 1 ? '' : 's'} ran.`);
      if (p.change.op === 'create') {
        setName('');
        setPassword('');
      }
      if (p.change.op === 'drop') setSelected(null);
      if (p.change.op === 'rename') setSelected({ name: p.change.new_name, host: p.change.account.host });
      if (p.change.op === 'set_password') setNewPassword('');
      await load();
      if (selected && p.change.op !== 'drop' && p.change.op !== 'rename') await loadPrivileges(selected);
    } catch (e) {
      setError(errorOf(e));
    }
  };

  const create = () => {
    const flags = !userHost && model.flags.includes('login') ? [{ flag: 'login' as const, on: login }] : [];
    void propose('Create account', {
      op: 'create',
      account: { name, host: userHost && !isRole ? host : null },
      role: isRole,
      password: password === '' || (userHost && isRole) ? null : password,
      attributes: { flags, connection_limit: null, valid_until: null, locked: null, expire_password: false, limits: null },
      member_of: [],
    });
  };

  const target = (): GrantTarget => {
    switch (level) {
      case 'server': return { level };
      case 'database': return { level, database };
      case 'schema':
      case 'schema_tables': return { level, database, schema };
      case 'table': return { level, database, schema: userHost ? null : schema, table };
    }
  };
  const levelPrivileges = model.levels.find((l) => l.level === level)?.privileges ?? [];

  const account = current;
  return (
    <div className="admin-view" aria-label="Users and privileges">
      <div className="admin-toolbar">
        <strong>Users and privileges</strong>
        <button onClick={() => void load()}>Refresh</button>
      </div>
      {list && list.unavailable.length > 0 && <p className="notice">Some information could not be read: {list.unavailable.join('; ')}</p>}
      {notice && <p className="notice" role="status">{notice}</p>}
      {error && <SessionError error={error} sessionId={props.sessionId} retry={() => void load()} actions={[{ label: 'Dismiss', run: () => setError(null) }]} />}
      <div className="admin-columns">
        <section aria-label="Accounts">
          <table className="admin-table">
            <thead><tr><th>Name</th>{userHost && <th>Host</th>}<th>Kind</th><th>Attributes</th></tr></thead>
            <tbody>
              {(list?.accounts ?? []).map((a) => (
                <tr key={shown(a)} className={selected && a.name === selected.name && a.host === selected.host ? 'selected' : ''}
                  onClick={() => setSelected(refOf(a))} aria-label={`Account ${shown(a)}`}>
                  <td>{a.name}{a.current ? ' (you)' : ''}</td>{userHost && <td>{a.host}</td>}
                  <td>{a.role ? 'Role' : 'User'}{a.system ? ' · system' : ''}</td>
                  <td>{a.flags.map((f) => FLAG_LABELS[f] ?? f).join(', ')}{a.locked ? ' Locked' : ''}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <form className="admin-form" aria-label="New account" onSubmit={(e) => { e.preventDefault(); create(); }}>
            <h3>New account</h3>
            <label>Name <input value={name} onChange={(e) => setName(e.target.value)} aria-label="Account name" /></label>
            {userHost && !isRole && <label>Host <input value={host} onChange={(e) => setHost(e.target.value)} aria-label="Host" /></label>}
            {!(userHost && isRole) && (
              <label>Password <input type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} aria-label="Password" /></label>
            )}
            {!userHost && model.flags.includes('login') && (
              <label><input type="checkbox" checked={login} onChange={(e) => setLogin(e.target.checked)} /> {FLAG_LABELS.login}</label>
            )}
            {userHost && model.roles && (
              <label><input type="checkbox" checked={isRole} onChange={(e) => setIsRole(e.target.checked)} /> A role</label>
            )}
            <button type="submit" disabled={name.trim() === ''}>Create…</button>
          </form>
        </section>
        <section aria-label="Privileges">
          {!account && <p className="muted pad">Choose an account to see its privileges.</p>}
          {account && (
            <>
              <h3>{shown(account)}</h3>
              {privileges && privileges.unavailable.length > 0 && <p className="notice">Some information could not be read: {privileges.unavailable.join('; ')}</p>}
              <table className="admin-table" aria-label="Grants">
                <thead><tr><th>Level</th><th>On</th><th>Privileges</th></tr></thead>
                <tbody>
                  {(privileges?.grants ?? []).map((g, i) => (
                    <tr key={i}>
                      <td>{LEVEL_LABELS[g.level]}</td>
                      <td>{[g.database, g.schema, g.object].filter(Boolean).join('.') || '*'}</td>
                      <td>{g.privileges.map((p) => p.privilege + (p.grantable ? ' (grantable)' : '')).join(', ')}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {privileges && privileges.statements.length > 0 && <pre className="sql-preview">{privileges.statements.join('\n')}</pre>}
              <form className="admin-form" aria-label="Grant privileges" onSubmit={(e) => {
                e.preventDefault();
                void propose('Grant', { op: 'grant', account: refOf(account), target: target(), privileges: chosen, grant_option: false });
              }}>
                <h3>Grant privileges</h3>
                <label>Level <select value={level} aria-label="Level" onChange={(e) => { setLevel(e.target.value as PrivilegeLevel); setChosen([]); }}>
                  {levels.map((l) => <option key={l} value={l}>{LEVEL_LABELS[l]}</option>)}
                </select></label>
                {level !== 'server' && <label>Database <input value={database} onChange={(e) => setDatabase(e.target.value)} aria-label="Database" /></label>}
                {!userHost && (level === 'schema' || level === 'schema_tables' || level === 'table') && (
                  <label>Schema <input value={schema} onChange={(e) => setSchema(e.target.value)} aria-label="Schema" /></label>
                )}
                {level === 'table' && <label>Table <input value={table} onChange={(e) => setTable(e.target.value)} aria-label="Table" /></label>}
                <fieldset className="privilege-list">
                  <legend>Privileges</legend>
                  {levelPrivileges.map((p) => (
                    <label key={p}><input type="checkbox" checked={chosen.includes(p)}
                      onChange={(e) => setChosen(e.target.checked ? [...chosen, p] : chosen.filter((x) => x !== p))} /> {p}</label>
                  ))}
                </fieldset>
                <button type="submit" disabled={chosen.length === 0}>Grant…</button>
                <button type="button" disabled={chosen.length === 0} onClick={() =>
                  void propose('Revoke', { op: 'revoke', account: refOf(account), target: target(), privileges: chosen, grant_option_only: false })}>Revoke…</button>
              </form>
              <form className="admin-form" aria-label="Attributes" onSubmit={(e) => { e.preventDefault(); alter(account); }}>
                <h3>Attributes</h3>
                {model.flags.length > 0 && (
                  <fieldset className="privilege-list">
                    <legend>Role attributes</legend>
                    {model.flags.map((f) => (
                      <label key={f}><input type="checkbox" checked={flagsOn.includes(f)}
                        onChange={(e) => setFlagsOn(e.target.checked ? [...flagsOn, f] : flagsOn.filter((x) => x !== f))} /> {FLAG_LABELS[f] ?? f}</label>
                    ))}
                  </fieldset>
                )}
                {model.connection_limit && (
                  <label>Connection limit <input type="number" min={-1} value={limit} placeholder={account.connection_limit === null ? '' : String(account.connection_limit)}
                    aria-label="Connection limit" onChange={(e) => setLimit(e.target.value)} /></label>
                )}
                {model.valid_until && (
                  <label>Password valid until <input value={validUntil} placeholder={account.valid_until ?? 'YYYY-MM-DD or infinity'}
                    aria-label="Password valid until" onChange={(e) => setValidUntil(e.target.value)} /></label>
                )}
                {model.lock && !account.role && (
                  <label><input type="checkbox" checked={locked} onChange={(e) => setLocked(e.target.checked)} /> Locked</label>
                )}
                <button type="submit">Change…</button>
              </form>
              {model.roles && (
                <form className="admin-form" aria-label="Membership" onSubmit={(e) => {
                  e.preventDefault();
                  void propose('Grant role', { op: 'grant_role', account: refOf(account), role: { name: memberRole, host: null }, admin_option: false });
                }}>
                  <h3>Member of</h3>
                  <p>{account.member_of.map(shown).join(', ') || 'No roles.'}</p>
                  <label>Role <input value={memberRole} aria-label="Role" onChange={(e) => setMemberRole(e.target.value)} /></label>
                  <button type="submit" disabled={memberRole.trim() === ''}>Grant role…</button>
                  <button type="button" disabled={memberRole.trim() === ''} onClick={() =>
                    void propose('Revoke role', { op: 'revoke_role', account: refOf(account), role: { name: memberRole, host: null } })}>Revoke role…</button>
                </form>
              )}
              {model.rename && (
                <form className="admin-form" aria-label="Rename" onSubmit={(e) => {
                  e.preventDefault();
                  void propose('Rename', { op: 'rename', account: refOf(account), new_name: newName });
                }}>
                  <label>New name <input value={newName} aria-label="New name" onChange={(e) => setNewName(e.target.value)} /></label>
                  <button type="submit" disabled={newName.trim() === ''}>Rename…</button>
                </form>
              )}
              {!(userHost && account.role) && (
                <form className="admin-form" aria-label="Set password" onSubmit={(e) => {
                  e.preventDefault();
                  void propose('Set password', { op: 'set_password', account: refOf(account), password: newPassword === '' ? null : newPassword });
                }}>
                  <h3>Password</h3>
                  <label>New password <input type="password" autoComplete="new-password" value={newPassword} aria-label="New password"
                    onChange={(e) => setNewPassword(e.target.value)} /></label>
                  <button type="submit" disabled={userHost && newPassword === ''}>{newPassword === '' ? 'Remove password…' : 'Set password…'}</button>
                </form>
              )}
              <div className="admin-toolbar">
                <button className="danger" disabled={account.current} onClick={() => void propose('Drop account', {
                  op: 'drop', account: refOf(account), role: account.role, reassign_to: null,
                  drop_owned: model.owned_objects, database: model.owned_objects ? props.database : null,
                })}>Drop…</button>
              </div>
            </>
          )}
        </section>
      </div>
      {pending && (
        <Modal title={`${pending.title}?`} onClose={() => setPending(null)} wide
          footer={<><button onClick={() => setPending(null)}>Cancel</button><button className="primary" onClick={() => void run(pending)}>Run</button></>}>
          <p>These statements will run:</p>
          <pre className="sql-preview" aria-label="SQL preview">{pending.sql}</pre>
        </Modal>
      )}
    </div>
  );
}
