drop table skill;
