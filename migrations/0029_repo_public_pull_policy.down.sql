alter table repo drop column public_repo_pull_policy;
