-- The servers that share this database and the repository store: each draws a random id at its start and keeps
-- a lease on its row, renewed in the database's own clock. A server whose lease lapsed, or that marked its row
-- ended, has ended for good (its row is never renewed again): what it left, on disk and in rows claimed by it,
-- is any live server's to finish. `swept_at` says a pass has been through everything it left on disk.
create table server_lease (
    id text primary key,
    started_at timestamptz not null default now(),
    lease_until timestamptz not null,
    ended_at timestamptz,
    swept_at timestamptz,
    -- For an operator reading the table: where the server ran. Nothing is judged by them.
    host text not null default '',
    pid integer not null default 0
);
-- The renewal's round reads the servers that ended and are not yet swept, which are few.
create index server_lease_unswept on server_lease (lease_until) where swept_at is null;
