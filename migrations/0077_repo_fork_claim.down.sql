-- Slugs given up by failed forks are taken back; one taken since by another repository of the owner cannot be,
-- and stops the step.
drop index unique_created_by_repo_slug;
drop index unique_team_repo_slug;
create unique index unique_created_by_repo_slug on repo (created_by_id, lower(slug)) where team_id is null;
create unique index unique_team_repo_slug on repo (team_id, lower(slug)) where team_id is not null;
alter table repo drop column holds_slug;
alter table repo_fork drop column claimed_by;
