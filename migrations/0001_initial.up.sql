create table user_ (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    username text not null,
    email text not null,
    name text not null,
    hashed_password text not null default '!',
    is_staff boolean not null default false,
    is_active boolean not null default true,
    created_at timestamptz not null default now(),
    constraint valid_user_username check (username ~ '^[a-zA-Z0-9_-]{2,20}$'),
    constraint valid_user_email check (email ~ '^[a-zA-Z0-9.!#$%&''*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$')
);
create unique index unique_user_uuid on user_ (uuid);
create unique index unique_user_username on user_ (lower(username));
create unique index unique_user_email on user_ (lower(email));

create table api_token (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    token text not null,
    name text not null,
    user_id bigint not null references user_ (id),
    created_at timestamptz not null default now(),
    expires_at timestamptz not null default now() + interval '1 year',
    is_active boolean not null default true
);
create unique index unique_api_token_uuid on api_token (uuid);
create unique index unique_api_token on api_token (token);
create index api_token_user on api_token (user_id);

create table team (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    name text not null,
    slug text not null,
    is_active boolean not null default true,
    created_at timestamptz not null default now(),
    -- Slugs end up in URLs and clone paths; one rule for every face.
    constraint valid_team_slug check (slug ~ '^[a-zA-Z0-9_-]{2,40}$')
);
create unique index unique_team_uuid on team (uuid);
create unique index unique_team_slug on team (lower(slug));

create table team_member (
    team_id bigint not null references team (id),
    user_id bigint not null references user_ (id),
    role text not null,
    created_at timestamptz not null default now(),
    constraint unique_team_member primary key (team_id, user_id),
    constraint valid_team_member_role check (role in ('owner', 'member'))
);
create index team_member_user_id_team_id_idx on team_member (user_id, team_id);

create table repo (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    created_by_id bigint not null references user_ (id),
    team_id bigint references team (id),
    name text not null,
    slug text not null,
    visibility text not null default 'public',
    default_branch text not null default 'main',
    is_active boolean not null default true,
    created_at timestamptz not null default now(),
    constraint valid_repo_visibility check (visibility in ('public', 'private')),
    constraint valid_repo_slug check (slug ~ '^[a-zA-Z0-9_-]{2,40}$')
);
create unique index unique_repo_uuid on repo (uuid);
-- Targets of the composite fork-owner keys.
create unique index unique_repo_id_created_by on repo (id, created_by_id);
create unique index unique_repo_id_team_id on repo (id, team_id);
create unique index unique_created_by_repo_slug on repo (created_by_id, lower(slug)) where team_id is null;
create unique index unique_team_repo_slug on repo (team_id, lower(slug)) where team_id is not null;

create table repo_fork (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    repo_id bigint not null references repo (id),
    upstream_repo_id bigint not null references repo (id),
    owner_user_id bigint references user_ (id),
    owner_team_id bigint references team (id),
    created_by_id bigint not null references user_ (id),
    created_at timestamptz not null default now(),
    status text not null default 'pending',
    constraint valid_repo_fork_status check (status in ('pending', 'completed', 'failed')),
    constraint valid_repo_fork_owner check (num_nonnulls(owner_user_id, owner_team_id) = 1),
    constraint valid_repo_fork_upstream check (repo_id <> upstream_repo_id),
    constraint valid_repo_fork_owner_user foreign key (repo_id, owner_user_id) references repo (id, created_by_id),
    constraint valid_repo_fork_owner_team foreign key (repo_id, owner_team_id) references repo (id, team_id)
);
create unique index unique_repo_fork_uuid on repo_fork (uuid);
create unique index unique_repo_fork_repo_id on repo_fork (repo_id);
-- A failed fork must not block its owner from forking again.
create unique index unique_repo_fork_by_user on repo_fork (upstream_repo_id, owner_user_id)
    where owner_team_id is null and status in ('pending', 'completed');
create unique index unique_repo_fork_by_team on repo_fork (upstream_repo_id, owner_team_id)
    where owner_user_id is null and status in ('pending', 'completed');

create table repo_pull (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    target_repo_id bigint not null references repo (id),
    target_ref text not null,
    source_repo_id bigint not null references repo (id),
    source_ref text not null,
    number integer not null,
    title text not null,
    body text not null default '',
    created_by_id bigint not null references user_ (id),
    status text not null default 'open',
    merged_by_id bigint references user_ (id),
    merged_at timestamptz,
    merge_commit_oid text,
    closed_by_id bigint references user_ (id),
    closed_at timestamptz,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    constraint valid_repo_pull_status check (status in ('open', 'draft', 'closed', 'merged')),
    -- Branch names are compared as Git compares them: with letter case.
    constraint valid_repo_pull_refs check (not (source_repo_id = target_repo_id and source_ref = target_ref))
);
create unique index unique_repo_pull_uuid on repo_pull (uuid);
create unique index unique_repo_pull_number on repo_pull (target_repo_id, number);
create unique index unique_open_repo_pull_refs on repo_pull (target_repo_id, target_ref, source_repo_id, source_ref)
    where status = 'open';
create index repo_pull_target_repo_status_created_at on repo_pull (target_repo_id, status, created_at desc);
create index repo_pull_source_repo_created_at on repo_pull (source_repo_id, created_at desc);
create index repo_pull_target_ref on repo_pull (target_repo_id, target_ref);
create index repo_pull_source_ref on repo_pull (source_repo_id, source_ref);
