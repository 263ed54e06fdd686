create table file_upload (
    id bigint generated always as identity primary key,
    uuid uuid not null default gen_random_uuid(),
    repo_id bigint not null references repo (id),
    filename text not null,
    description text not null default '',
    content_type text not null,
    size_bytes bigint not null,
    created_by_id bigint not null references user_ (id),
    status text not null default 'active',
    created_at timestamptz not null default now(),
    constraint valid_file_upload_status check (status in ('active', 'deleted'))
);
create unique index unique_file_upload_uuid on file_upload (uuid);
create index file_upload_repo_id_status_created_at on file_upload (repo_id, status, created_at desc);
create index file_upload_created_by_id on file_upload (created_by_id);
