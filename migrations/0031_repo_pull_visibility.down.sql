alter table repo drop column require_private_pulls;
alter table repo_pull drop column visibility;
