alter table repo_pull add column visibility text not null default 'public';
alter table repo_pull add constraint valid_repo_pull_visibility check (visibility in ('public', 'private'));
alter table repo add column require_private_pulls boolean not null default false;
