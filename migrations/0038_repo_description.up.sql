alter table repo add column description text not null default '';
