-- Tables, columns and aliases named after words that the formatter knows as
-- keywords, written in lower case, each table beside a namesake in upper
-- case: on a server that tells table names apart by case, a formatted name
-- that changed its case reads the other table or fails.
CREATE TABLE full (id INT PRIMARY KEY, view INT, nulls INT, window INT, status VARCHAR(10));
CREATE TABLE FULL (id INT PRIMARY KEY, other INT);
CREATE TABLE view (id INT PRIMARY KEY, full INT, lateral INT);
CREATE TABLE VIEW (id INT PRIMARY KEY, other INT);
CREATE TABLE nothing (id INT, conflict INT, do INT, begin INT, commit INT, rollback INT, truncate INT,
  cast INT, any INT, ilike INT, end INT);
CREATE TABLE NOTHING (id INT);
INSERT INTO full (id, view, nulls, window, status) VALUES (1, 10, 100, 1000, 'lower'), (2, 20, 200, 2000, 'lower');
insert into FULL values (1, 11), (2, 22), (3, 33);
INSERT INTO view VALUES (1, 5, 50), (2, 6, 60);
insert into VIEW values (9, 9);
insert into nothing values (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
insert into NOTHING values (0);
select * from full;
select id, view, nulls, window, status from full order by id;
select full.id, full.view from full where full.view > 5 order by full.id desc;
select f.id, v.lateral from full f join view v on v.id = f.id order by f.id;
select 1 as status, 2 as view, 3 as full, 4 as nothing, 5 as end, 6 as window;
select id view, status full from full order by id;
select full.full, view.view from view full join full view on full.id = view.id order by 1;
select a.id from full a left join view b on b.id = a.id where b.lateral is not null order by a.id;
select * from full where view in (select full * 2 from view) order by id;
select conflict, do, begin, commit, rollback, truncate, cast, any, ilike, end from nothing;
select count(*) as full, max(view) view from full group by status having count(*) > 1;
with full as (select 7 as view) select view from full;
update full set view = view + 1, window = 3 where status = 'lower' and nulls = 100;
select view, window from full order by id;
delete from view where full = 5;
select count(*) from view;
insert into view (id, full, lateral) select id + 10, view, nulls from full;
select * from view order by id;
create view window as select id, view from full;
create view WINDOW as select 0 as id, 0 as other;
select * from window order by id;
alter table nothing add column full int default 4;
select full, end from nothing;
alter table nothing change conflict nulls int, modify begin bigint, add view int default 8;
select * from nothing;
desc full;
describe view;
show columns from view;
truncate table view;
select count(*) from view;
drop view window;
drop table full, view, nothing;
