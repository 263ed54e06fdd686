-- The server whose job clones a pending fork that an ended server left: the id of its running mark. Servers
-- started together resume each such fork once (the one whose claim lands first), and a server started later
-- takes over the claim of one that has ended.
alter table repo_fork add column claimed_by text;

-- A failed fork holds no place: its repository row stays, inactive, but no longer holds its slug, so that its
-- owner may fork again under the same name.
alter table repo add column holds_slug boolean not null default true;
drop index unique_created_by_repo_slug;
drop index unique_team_repo_slug;
create unique index unique_created_by_repo_slug on repo (created_by_id, lower(slug)) where team_id is null and holds_slug;
create unique index unique_team_repo_slug on repo (team_id, lower(slug)) where team_id is not null and holds_slug;
-- Forks that failed before: their directories are gone, so their repositories are inactive too.
update repo set holds_slug = false, is_active = false where id in (select repo_id from repo_fork where status = 'failed');
