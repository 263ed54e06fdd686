alter table repo_thread add column is_deleted boolean not null default false;
