alter table repo_thread add column size text not null default 'medium';
alter table repo_thread add constraint valid_repo_thread_size check (size in ('small', 'medium', 'large'));
