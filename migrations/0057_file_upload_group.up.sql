create table file_upload_group (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    repo_id bigint not null references repo (id) on delete cascade,
    name text not null,
    description text not null default '',
    created_by_id bigint not null references user_ (id),
    created_at timestamptz not null default now()
);
create unique index unique_file_upload_group_uuid on file_upload_group (uuid);
create index file_upload_group_repo_id_created_at on file_upload_group (repo_id, created_at desc);

create table file_upload_group_member (
    group_id bigint not null references file_upload_group (id) on delete cascade,
    upload_id bigint not null references file_upload (id) on delete cascade,
    position integer not null,
    primary key (group_id, upload_id),
    constraint file_upload_group_member_upload_unique unique (upload_id),
    constraint file_upload_group_member_position_unique unique (group_id, position),
    constraint file_upload_group_member_position_nonnegative check (position >= 0)
);
create index file_upload_group_member_group_id_position on file_upload_group_member (group_id, position);
