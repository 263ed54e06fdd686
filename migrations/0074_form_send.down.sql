drop table form_send;
