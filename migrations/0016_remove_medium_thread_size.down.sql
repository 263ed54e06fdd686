-- Former medium threads stay large.
alter table repo_thread drop constraint valid_repo_thread_size;
alter table repo_thread alter column size set default 'medium';
alter table repo_thread add constraint valid_repo_thread_size check (size in ('small', 'medium', 'large'));
