alter table repo add column about text not null default '';
