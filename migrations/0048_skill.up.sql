create table skill (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    user_id bigint references user_ (id),
    team_id bigint references team (id),
    repo_id bigint references repo (id),
    slug text not null,
    description text not null,
    content text not null,
    content_sha256 text not null,
    status text not null default 'active',
    created_by_id bigint not null references user_ (id),
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    constraint valid_skill_scope check (num_nonnulls(user_id, team_id, repo_id) = 1),
    constraint valid_skill_slug check (char_length(slug) between 1 and 64 and slug ~ '^[a-z0-9]+(-[a-z0-9]+)*$'),
    constraint valid_skill_description check (char_length(description) between 1 and 1024),
    constraint valid_skill_content check (octet_length(content) between 1 and 262144),
    constraint valid_skill_content_sha256 check (content_sha256 ~ '^[0-9a-f]{64}$'),
    constraint valid_skill_status check (status in ('active', 'deleted'))
);
create unique index unique_skill_uuid on skill (uuid);
-- A deleted skill frees its slug.
create unique index unique_user_skill_slug on skill (user_id, lower(slug))
    where user_id is not null and status = 'active';
create unique index unique_team_skill_slug on skill (team_id, lower(slug))
    where team_id is not null and status = 'active';
create unique index unique_repo_skill_slug on skill (repo_id, lower(slug))
    where repo_id is not null and status = 'active';
create index skill_created_by_id on skill (created_by_id);
