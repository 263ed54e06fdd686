create extension if not exists ltree;

create table repo_thread (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    repo_id bigint not null references repo (id),
    title text not null,
    body text not null default '',
    status text not null default 'open',
    created_by_id bigint not null references user_ (id),
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    constraint valid_repo_thread_status check (status in ('open', 'decided', 'implemented', 'closed'))
);
create unique index unique_repo_thread_uuid on repo_thread (uuid);
create index repo_thread_repo_created_at on repo_thread (repo_id, created_at desc);

create table repo_thread_reply (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    thread_id bigint not null references repo_thread (id),
    parent_reply_id bigint references repo_thread_reply (id),
    id_path ltree not null,
    kind text not null,
    status text not null default 'open',
    title text,
    content_md text not null default '',
    links jsonb not null default '[]'::jsonb,
    created_by_id bigint not null references user_ (id),
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    constraint valid_repo_thread_reply_kind check (kind in (
        'comment', 'proposal', 'review', 'decision', 'implementation', 'goal', 'verification', 'question')),
    constraint valid_repo_thread_reply_status check (status in (
        'open', 'accepted', 'rejected', 'superseded', 'resolved')),
    constraint valid_repo_thread_reply_links_is_array check (jsonb_typeof(links) = 'array')
);
create unique index unique_repo_thread_reply_uuid on repo_thread_reply (uuid);
create index repo_thread_reply_thread_created_at on repo_thread_reply (thread_id, created_at asc);
create index repo_thread_reply_thread_id on repo_thread_reply (thread_id);
create index repo_thread_reply_id_path on repo_thread_reply using gist (id_path);
